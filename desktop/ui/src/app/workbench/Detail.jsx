// @ts-check
// The detail panel of the selected entry: fields, one-time code, security card, history and
// attachments.
import { useEffect, useRef, useState } from "preact/hooks";
import { t, relativeDate, shortDate } from "../../shared/i18n.js";
import { Icon } from "../../shared/ui.jsx";
import { categoryOf, maskedText, openableUrl } from "./list.js";
import { passwordStrength } from "./strength.js";
import { groupCode } from "./totp.js";
import { ActionsMenu } from "./ActionsMenu.jsx";
import { Attachments } from "./Attachments.jsx";
import {
  Avatar,
  CATEGORY_LABEL,
  CopyButton,
  FavoriteToggle,
  RevealButton,
  StrengthMeter,
  copyValue,
  useCopied,
  useTotp,
} from "./parts.jsx";

const present = (v) => typeof v === "string" && v.trim() !== "";

/**
 * @param {{ app: any, label: any, value: any, masked?: boolean, multiline?: boolean, strength?: any, recentId?: string,
 *   link?: boolean }} props
 */
function Field({ app, label, value, masked, multiline, strength, recentId, link }) {
  const [shown, setShown] = useState(false);
  const [copied, mark] = useCopied(2000);
  const hidden = masked && !shown;
  const copyOnValue = strength !== undefined; // the password value itself copies
  const copyNow = async () => {
    try {
      if (await copyValue(app, value, { protect: masked, recentId })) mark();
    } catch {
      // the copy button shows nothing on failure; the clipboard is unchanged
    }
  };
  const href = link ? openableUrl(value) : null;
  const valueClass = `wb-field-value ${multiline ? "is-multiline" : ""} ${hidden ? "secret-dots" : ""} ${masked ? "is-mono" : ""}`;
  return (
    <div class="kelvo-field-card" data-field={label}>
      <div class="wb-field-label">{label}</div>
      <div class="wb-field-row">
        {href ? (
          <a class={valueClass} href={href} target="_blank" rel="noopener noreferrer">
            {value}
          </a>
        ) : copyOnValue ? (
          <span
            class={`${valueClass} is-copyable`}
            role="button"
            tabIndex={0}
            title={t("common.copy")}
            onClick={copyNow}
            onKeyDown={(ev) => {
              if (ev.key === "Enter" || ev.key === " ") {
                ev.preventDefault();
                copyNow();
              }
            }}
          >
            {copied ? t("common.copied") : hidden ? maskedText(value) : value}
          </span>
        ) : (
          <span class={valueClass}>{hidden ? maskedText(value) : value}</span>
        )}
        <div class="wb-field-tools">
          {href && (
            <button
              type="button"
              class="wb-icon-btn"
              title="Website"
              aria-label="Website"
              onClick={() => window.open(href, "_blank", "noopener,noreferrer")}
            >
              <Icon name="ExternalLink" size={15} />
            </button>
          )}
          {masked && <RevealButton shown={shown} onToggle={() => setShown((x) => !x)} />}
          <CopyButton app={app} text={value} protect={masked} recentId={recentId} />
        </div>
      </div>
      {strength !== undefined && <StrengthMeter password={value} />}
    </div>
  );
}

export function TotpBlock({ app, secret }) {
  const { code, remaining, error, loading } = useTotp(secret);
  return (
    <div class="kelvo-field-card wb-totp">
      <div class="wb-field-label">{t("common.totpCode")}</div>
      <div class="wb-field-row">
        <span class="wb-totp-code" data-testid="totp-code">
          {loading ? t("common.loadingShort") : error ? t("common.invalidTotpSecret") : groupCode(code)}
        </span>
        <span class="wb-totp-badge">{remaining}s</span>
        {code && <CopyButton app={app} text={code} protect title="common.copyTotp" />}
      </div>
    </div>
  );
}

function Fields({ app, entry }) {
  const cat = categoryOf(entry);
  const id = entry.identity || {};
  const out = [];
  if (cat === "Identity") {
    if (present(id.full_name)) out.push(<Field app={app} label="Nome completo" value={id.full_name} />);
    if (present(id.email)) out.push(<Field app={app} label="Email" value={id.email} />);
    if (present(id.phone)) out.push(<Field app={app} label={t("common.phone")} value={id.phone} />);
    if (present(id.document_id))
      out.push(<Field app={app} label={t("common.document")} value={id.document_id} masked />);
    if (present(id.address)) out.push(<Field app={app} label={t("common.address")} value={id.address} multiline />);
  } else if (cat === "Note") {
    if (present(entry.notes))
      out.push(<Field app={app} label={t("common.secureNote")} value={entry.notes} masked multiline />);
  } else {
    const card = cat === "Card";
    if (present(entry.username))
      out.push(<Field app={app} label={t(card ? "common.cardholder" : "common.username")} value={entry.username} />);
    if (present(entry.password))
      out.push(
        <Field
          app={app}
          label={t(card ? "common.cardNumber" : "common.password")}
          value={entry.password}
          masked
          strength
          recentId={entry.id}
        />,
      );
    if (cat === "Login" && present(entry.url)) out.push(<Field app={app} label="Website" value={entry.url} link />);
    if (cat === "Login" && present(entry.totp_secret)) out.push(<TotpBlock app={app} secret={entry.totp_secret} />);
    if (present(entry.secret_key))
      out.push(<Field app={app} label="Secret Key" value={entry.secret_key} masked multiline />);
  }
  if (cat !== "Note" && present(entry.notes))
    out.push(<Field app={app} label={t("common.notes")} value={entry.notes} multiline />);
  return out;
}

function SecurityCard({ entry }) {
  const s = passwordStrength(entry.password);
  const good = s.level >= 3;
  return (
    <div class={`wb-security-card ${good ? "is-good" : "is-warn"}`}>
      <Icon name={good ? "ShieldCheck" : "ShieldAlert"} size={20} />
      <div>
        <div class="wb-security-title">Security</div>
        <div class="wb-security-head">{good ? "Strong Password" : `${t(s.key)} password`}</div>
        <div class="wb-security-body">
          {good ? "This password is strong and unique." : "Consider generating a stronger password."}
        </div>
      </div>
    </div>
  );
}

function SnapshotSecret({ app, value }) {
  const [shown, setShown] = useState(false);
  return (
    <span class="wb-snap-secret">
      <span class="secret-dots is-mono">{shown ? value : maskedText(value)}</span>
      <RevealButton
        shown={shown}
        onToggle={() => setShown((x) => !x)}
        showTitle="common.revealPassword"
        hideTitle="common.maskPassword"
      />
      <CopyButton app={app} text={value} protect />
    </span>
  );
}

function History({ app, entry, onRestore }) {
  const list = Array.isArray(entry.history) ? entry.history : [];
  if (list.length === 0) return <p class="wb-muted">{t("common.noHistory")}</p>;
  return (
    <div class="wb-history">
      <p class="wb-muted" data-testid="history-count">
        {t(list.length === 1 ? "common.historyVersions" : "common.historyVersionsPlural", { count: list.length })}
      </p>
      {list.map((snap, i) => {
        const cat = ["Login", "Card", "Note", "Identity"].includes(snap.category) ? snap.category : "Login";
        const id = snap.identity || {};
        const line = (label, value) => (
          <div class="wb-snap-line">
            <span class="wb-snap-label">{label}</span> {value}
          </div>
        );
        return (
          <div class="wb-snap" key={`${snap.timestamp}-${i}`}>
            <div class="wb-snap-head">
              <span>{relativeDate(snap.timestamp)}</span>
              <button type="button" class="wb-btn wb-btn-small" onClick={() => onRestore(entry, snap)}>
                <Icon name="RotateCcw" size={14} /> {t("common.restore")}
              </button>
            </div>
            {cat === "Identity" ? (
              <>
                {line("Nome:", id.full_name || "")}
                {line("Email:", id.email || "")}
                {line(t("common.phoneColon"), id.phone || "")}
                {line(t("common.documentColon"), maskedText(id.document_id))}
                {line(t("common.addressColon"), id.address || "")}
              </>
            ) : cat === "Note" ? (
              line("Nota:", maskedText(snap.notes))
            ) : (
              <>
                {line(`${t(cat === "Card" ? "common.cardholder" : "common.username")}:`, snap.username || "")}
                {line(
                  `${t(cat === "Card" ? "common.number" : "common.password")}:`,
                  snap.password ? <SnapshotSecret app={app} value={snap.password} /> : "",
                )}
                {line("Site:", snap.url || "")}
                {line("TOTP:", snap.totp_secret ? " configurado" : "")}
              </>
            )}
            {cat !== "Note" && line(t("common.notesColon"), snap.notes || "")}
          </div>
        );
      })}
    </div>
  );
}

export function Detail({ app, entry, actions }) {
  // The chosen tab belongs to the entry it was chosen for: another entry opens on its details
  // at once, and a tab picked right after selecting is never reset by a later effect.
  const [chosen, setChosen] = useState({ id: entry?.id, tab: "details" });
  const tab = chosen.id === entry?.id ? chosen.tab : "details";
  const setTab = (next) => setChosen({ id: entry?.id, tab: next });
  const body = useRef(null);
  useEffect(() => {
    if (body.current) body.current.scrollTop = 0;
  }, [entry?.id]);

  if (!entry) {
    return (
      <div class="wb-detail wb-detail-empty">
        <Icon name="MousePointerClick" size={32} />
        <h3>{t("common.selectItem")}</h3>
        <p class="wb-muted">{t("common.chooseSecretFromList")}</p>
      </div>
    );
  }
  const cat = categoryOf(entry);
  const tabs = [
    ["details", t("common.details")],
    ["history", t("common.history")],
    ["share", t("common.share")],
  ];
  return (
    <div class="wb-detail" ref={body}>
      <div class="wb-detail-tools">
        <button type="button" class="wb-btn" onClick={() => actions.edit(entry)}>
          <Icon name="Pencil" size={14} /> {t("common.edit")}
        </button>
        <ActionsMenu entry={entry} actions={actions} withMove={false} />
      </div>
      <div class="wb-detail-head">
        <Avatar entry={entry} size="large" />
        <div class="wb-detail-title">
          <h2>{entry.name}</h2>
          <div class="wb-tags">
            <span class="kelvo-tag-pill">
              <span class={`kelvo-category-dot wb-cat-${cat.toLowerCase()}`} />
              {t(CATEGORY_LABEL[cat])}
            </span>
            {entry.favorite && <span class="kelvo-tag-pill">{t("common.favorite")}</span>}
          </div>
        </div>
        <FavoriteToggle entry={entry} onToggle={actions.favorite} />
      </div>
      <div class="wb-tabs" role="tablist">
        {tabs.map(([key, label]) => (
          <button
            type="button"
            role="tab"
            key={key}
            aria-selected={tab === key}
            class={`wb-tab ${tab === key ? "is-active" : ""}`}
            onClick={() => (key === "share" ? actions.shareLink(entry) : setTab(key))}
          >
            {label}
          </button>
        ))}
      </div>
      {tab === "details" ? (
        <div class="wb-fields">
          <Fields app={app} entry={entry} />
          {cat === "Login" && present(entry.password) && <SecurityCard entry={entry} />}
          <div class="kelvo-meta-row">
            <span> Last modified</span>
            <span>{relativeDate(entry.updated_at)}</span>
          </div>
          {typeof entry.created_at === "string" && entry.created_at !== "" && (
            <div class="kelvo-meta-row">
              <span> Created</span>
              <span>{shortDate(entry.created_at)}</span>
            </div>
          )}
          <div class="kelvo-meta-row">
            <span> Item ID</span>
            <span class="is-mono">{entry.id}</span>
          </div>
          <Attachments app={app} entry={entry} />
        </div>
      ) : (
        <History app={app} entry={entry} onRestore={actions.restore} />
      )}
    </div>
  );
}
