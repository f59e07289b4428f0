// @ts-check
// CSV import from password-manager exports: our own reader and the column mapping. Pure.

/** Splits CSV text into records of cells. Quotes toggle quoting; "" inside quotes is one quote. */
export function parseCsvRecords(text) {
  let src = String(text ?? "");
  if (src.charCodeAt(0) === 0xfeff) src = src.slice(1); // byte-order mark from spreadsheet exports
  const records = [];
  let record = [];
  let cell = "";
  let quoted = false;
  const endRecord = () => {
    record.push(cell);
    cell = "";
    if (record.some((c) => c.trim() !== "")) records.push(record);
    record = [];
  };
  for (let i = 0; i < src.length; i++) {
    const ch = src[i];
    if (quoted) {
      if (ch === '"') {
        if (src[i + 1] === '"') {
          cell += '"';
          i++;
        } else quoted = false;
      } else cell += ch;
    } else if (ch === '"') quoted = true;
    else if (ch === ",") {
      record.push(cell);
      cell = "";
    } else if (ch === "\n") endRecord();
    else if (ch === "\r") {
      if (src[i + 1] === "\n") i++;
      endRecord();
    } else cell += ch;
  }
  endRecord();
  return records;
}

/** Header names trimmed and lower-cased; each data record a map of trimmed cells. */
export function parseCsv(text) {
  const records = parseCsvRecords(text);
  if (records.length === 0) return { columns: [], rows: [] };
  const columns = records[0].map((c) => c.trim().toLowerCase());
  const rows = records.slice(1).map((cells) => {
    const row = new Map();
    columns.forEach((name, i) => {
      if (!row.has(name) || row.get(name) === "") row.set(name, (cells[i] ?? "").trim());
    });
    return row;
  });
  return { columns, rows };
}

const CANDIDATES = {
  name: ["name", "title", "nome", "folder", "login_uri"],
  username: ["username", "login_username", "email", "usuario"],
  password: ["password", "login_password", "senha"],
  url: ["url", "login_uri", "website", "uri", "hostname"],
  totp: ["totp", "otp", "one-time password", "authenticator"],
  notes: ["notes", "note", "extra", "observacoes"],
  full_name: ["full_name", "fullname", "full name", "nome completo", "name"],
  identity_email: ["identity_email", "email", "e-mail"],
  phone: ["phone", "telefone", "tel"],
  document_id: ["document_id", "document", "passport", "passport number", "cpf", "rg"],
  address: ["address", "endereco", "endereço"],
  type: ["type", "category", "categoria"],
};

function pick(row, field) {
  for (const c of CANDIDATES[field]) {
    const v = row.get(c);
    if (v) return v;
  }
  return "";
}

export function categoryFromType(type, password, notes) {
  const t = String(type || "").toLowerCase();
  if (["identity", "identidade", "passport", "document"].some((w) => t.includes(w))) return "Identity";
  if (t.includes("card") || t.includes("cart")) return "Card";
  if (t.includes("note") || t.includes("nota") || (!password && notes)) return "Note";
  return "Login";
}

/** One import item from a row (not yet an entry). */
export function itemFromRow(row) {
  const password = pick(row, "password");
  const notes = pick(row, "notes");
  const category = categoryFromType(pick(row, "type"), password, notes);
  const personal = category === "Note" || category === "Identity";
  const url = category === "Login" ? pick(row, "url") : "";
  const username = personal ? "" : pick(row, "username");
  const identity =
    category === "Identity"
      ? {
          full_name: pick(row, "full_name"),
          email: pick(row, "identity_email"),
          phone: pick(row, "phone"),
          document_id: pick(row, "document_id"),
          address: pick(row, "address"),
        }
      : null;
  const name =
    pick(row, "name") ||
    pick(row, "url") ||
    pick(row, "username") ||
    (category === "Note" ? "Nota importada" : "Login importado");
  return {
    name,
    category,
    username,
    password: personal ? "" : password,
    totp_secret: category === "Login" ? pick(row, "totp") : "",
    url,
    notes,
    identity,
  };
}

function keep(item) {
  if (!item.name.trim()) return false;
  const id = item.identity || {};
  return [item.password, item.notes, item.username, item.url, id.full_name, id.email, id.document_id].some(
    (v) => typeof v === "string" && v !== "",
  );
}

const dupKey = (url, username, name) => [url || "", username || "", name || ""].join("|").toLowerCase();

/**
 * Reads a CSV export into a preview: {items, valid, total, ignored, duplicates}.
 * total counts the data records (non-blank, header excluded), so quoted line breaks inside a
 * cell do not inflate it.
 */
export function previewCsv(text, activeEntries = []) {
  const { rows } = parseCsv(text);
  const items = rows.map(itemFromRow).filter(keep);
  const existing = new Set(activeEntries.map((e) => dupKey(e.url, e.username, e.name)));
  const duplicates = items.filter((i) => existing.has(dupKey(i.url, i.username, i.name))).length;
  const total = rows.length;
  return { items, valid: items.length, total, ignored: Math.max(0, total - items.length), duplicates };
}

const orNull = (v) => (typeof v === "string" && v !== "" ? v : null);

/** A kept import item as a new vault entry. */
export function entryFromItem(item, { id, vaultId, now }) {
  const personal = item.category === "Note" || item.category === "Identity";
  return {
    id,
    vault_id: vaultId,
    name: item.name.trim(),
    category: item.category,
    username: personal ? null : orNull(item.username),
    password: personal ? null : orNull(item.password),
    secret_key: null,
    totp_secret: orNull(item.totp_secret),
    url: item.category === "Login" ? orNull(item.url) : null,
    notes: orNull(item.notes),
    identity:
      item.category === "Identity"
        ? {
            full_name: orNull(item.identity.full_name),
            email: orNull(item.identity.email),
            phone: orNull(item.identity.phone),
            document_id: orNull(item.identity.document_id),
            address: orNull(item.identity.address),
          }
        : null,
    favorite: false,
    updated_at: now,
    deleted_at: null,
  };
}
