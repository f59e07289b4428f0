// @ts-check
// Shared form controls, the modal dialog and icons. Markup never carries inline styles (the
// page's CSP forbids them): sizes go through SVG attributes or classes in shared.css.
import { createPortal, h } from "preact";
import { useEffect, useId, useRef, useState } from "preact/hooks";
import * as ICONS from "./icon_set.js";
import { t } from "./i18n.js";

const cx = (...parts) => parts.filter(Boolean).join(" ");

function iconChildren(nodes) {
  return (nodes || []).map(([tag, attrs, children], i) => h(tag, { key: i, ...attrs }, iconChildren(children)));
}

// `name` is an icon name from ICONS ("Search", "search" or "key-round") or an icon node imported
// from the icon set. An unknown name renders an empty box of the same size.
/** @param {{ name: any, size?: number, strokeWidth?: number, class?: string, className?: string, label?: string }} props */
export function Icon({ name, size = 16, strokeWidth = 2, class: className, className: className2, label }) {
  const node = Array.isArray(name) ? name : ICONS[toPascal(name)];
  return (
    <svg
      xmlns="http://www.w3.org/2000/svg"
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      stroke-width={strokeWidth}
      stroke-linecap="round"
      stroke-linejoin="round"
      class={cx("kelvo-icon", className, className2)}
      focusable="false"
      aria-hidden={label ? undefined : "true"}
      role={label ? "img" : undefined}
      aria-label={label || undefined}
    >
      {iconChildren(node)}
    </svg>
  );
}

function toPascal(name) {
  if (typeof name !== "string") return "";
  if (Object.prototype.hasOwnProperty.call(ICONS, name)) return name;
  return name
    .split(/[-_\s]+/)
    .filter(Boolean)
    .map((p) => p[0].toUpperCase() + p.slice(1))
    .join("");
}

/** @param {{ size?: number, label?: string, class?: string }} props */
export function Spinner({ size = 16, label, class: className }) {
  return (
    <span class={cx("kelvo-spinner", className)} role={label ? "status" : undefined} aria-label={label || undefined}>
      <Icon name={ICONS.LoaderCircle} size={size} />
    </span>
  );
}

const VARIANTS = new Set(["primary", "secondary", "ghost", "danger"]);

// While loading the button keeps its label (so its width does not jump), shows a spinner and
// cannot be pressed again.
/**
 * @param {{ variant?: string, loading?: boolean, disabled?: boolean, type?: "button" | "submit" | "reset", block?: boolean, size?: string,
 *   icon?: any, class?: string, className?: string, children?: any, [prop: string]: any }} props
 */
export function Button({
  variant = "primary",
  loading = false,
  disabled = false,
  type = "button",
  block = false,
  size,
  icon,
  class: className,
  className: className2,
  children,
  ...rest
}) {
  const v = VARIANTS.has(variant) ? variant : "primary";
  return (
    <button
      {...rest}
      type={type}
      class={cx(
        "kelvo-button",
        `kelvo-button--${v}`,
        size === "sm" && "kelvo-button--sm",
        block && "kelvo-button--block",
        loading && "is-loading",
        className,
        className2,
      )}
      disabled={disabled || loading}
      aria-busy={loading ? "true" : undefined}
    >
      {loading ? <Spinner size={16} /> : icon ? <Icon name={icon} size={16} /> : null}
      {children != null && children !== false ? <span class="kelvo-button-label">{children}</span> : null}
    </button>
  );
}

// Focuses the element once it is in the document, when asked to.
function useAutoFocus(ref, autoFocus) {
  useEffect(() => {
    if (autoFocus && ref.current) ref.current.focus();
    // eslint-disable-next-line react-hooks/exhaustive-deps -- once, as the element mounts, like the autofocus attribute
  }, []);
}

function assignRef(ref, value) {
  if (typeof ref === "function") ref(value);
  else if (ref && typeof ref === "object") ref.current = value;
}

/** @param {{ id: string, label?: any, hint?: any, error?: any, class?: string, children?: any }} props */
// The one input type a field shows now. The JSX typings tie each input type to its own set of
// attributes, so a type that switches needs the wider type.
/** @returns {any} */
export function inputType(shown) {
  return shown ? "text" : "password";
}

/** @param {{ id: string, label?: any, hint?: any, error?: any, class?: string, children?: any }} props */
function FieldFrame({ id, label, hint, error, class: className, children }) {
  return (
    <div class={cx("kelvo-field", error && "has-error", className)}>
      {label != null ? (
        <label class="kelvo-field-label" for={id}>
          {label}
        </label>
      ) : null}
      {children}
      {hint ? (
        <p class="kelvo-field-hint" id={`${id}-hint`}>
          {hint}
        </p>
      ) : null}
      {error ? (
        <p class="kelvo-field-error" id={`${id}-error`} role="alert">
          {error}
        </p>
      ) : null}
    </div>
  );
}

function describedBy(id, hint, error, own) {
  return cx(own, hint && `${id}-hint`, error && `${id}-error`) || undefined;
}

// A labelled one-line input, or a text area with `multiline`. Other props go to the input.
/**
 * @param {{ label?: any, hint?: any, error?: any, id?: string, multiline?: boolean, autoFocus?: boolean, inputRef?: any,
 *   ref?: any, class?: string, inputClass?: string, "aria-describedby"?: string, [prop: string]: any }} props
 */
export function TextField({
  label,
  hint,
  error,
  id,
  multiline = false,
  autoFocus = false,
  inputRef,
  ref,
  class: className,
  inputClass,
  "aria-describedby": ariaDescribedBy,
  ...rest
}) {
  const autoId = useId();
  const fieldId = id || `kelvo-f${autoId}`;
  const own = useRef(null);
  useAutoFocus(own, autoFocus);
  const setRef = (el) => {
    own.current = el;
    assignRef(inputRef, el);
    assignRef(ref, el);
  };
  const Tag = multiline ? "textarea" : "input";
  return (
    <FieldFrame id={fieldId} label={label} hint={hint} error={error} class={className}>
      <Tag
        {...(multiline ? {} : { type: "text" })}
        {...rest}
        id={fieldId}
        ref={setRef}
        class={cx("kelvo-input", multiline && "kelvo-textarea", inputClass)}
        aria-invalid={error ? "true" : undefined}
        aria-describedby={describedBy(fieldId, hint, error, ariaDescribedBy)}
      />
    </FieldFrame>
  );
}

// A password input with a show/hide toggle. The value is shown only while the user asks; the
// field never offers it to the browser's autofill or spell checker.
/**
 * @param {{ label?: any, hint?: any, error?: any, id?: string, autoFocus?: boolean, inputRef?: any, ref?: any,
 *   class?: string, inputClass?: string, revealLabel?: string, maskLabel?: string, disabled?: boolean,
 *   "aria-describedby"?: string, [prop: string]: any }} props
 */
export function PasswordField({
  label,
  hint,
  error,
  id,
  autoFocus = false,
  inputRef,
  ref,
  class: className,
  inputClass,
  revealLabel,
  maskLabel,
  disabled,
  "aria-describedby": ariaDescribedBy,
  ...rest
}) {
  const autoId = useId();
  const fieldId = id || `kelvo-f${autoId}`;
  const [shown, setShown] = useState(false);
  const own = useRef(null);
  useAutoFocus(own, autoFocus);
  const setRef = (el) => {
    own.current = el;
    assignRef(inputRef, el);
    assignRef(ref, el);
  };
  const toggleLabel = shown ? maskLabel || t("common.maskPassword") : revealLabel || t("common.revealPassword");
  return (
    <FieldFrame id={fieldId} label={label} hint={hint} error={error} class={className}>
      <div class="kelvo-password">
        <input
          autocomplete="off"
          spellcheck={false}
          autocapitalize="off"
          {...rest}
          type={inputType(shown)}
          id={fieldId}
          ref={setRef}
          disabled={disabled}
          class={cx("kelvo-input", "kelvo-password-input", inputClass)}
          aria-invalid={error ? "true" : undefined}
          aria-describedby={describedBy(fieldId, hint, error, ariaDescribedBy)}
        />
        <button
          type="button"
          class="kelvo-password-toggle"
          aria-label={toggleLabel}
          title={toggleLabel}
          aria-pressed={shown ? "true" : "false"}
          aria-controls={fieldId}
          disabled={disabled}
          onClick={() => {
            setShown((s) => !s);
            own.current?.focus();
          }}
        >
          <Icon name={shown ? ICONS.EyeOff : ICONS.Eye} size={16} />
        </button>
      </div>
    </FieldFrame>
  );
}

/**
 * @param {{ label?: any, hint?: any, id?: string, checked?: boolean, onChange?: any, class?: string, children?: any,
 *   [prop: string]: any }} props
 */
export function Checkbox({ label, hint, id, checked, onChange, class: className, children, ...rest }) {
  const autoId = useId();
  const fieldId = id || `kelvo-c${autoId}`;
  return (
    <div class={cx("kelvo-checkbox", className)}>
      <input
        {...rest}
        type="checkbox"
        id={fieldId}
        class="kelvo-checkbox-input"
        checked={!!checked}
        onChange={onChange}
        aria-describedby={hint ? `${fieldId}-hint` : undefined}
      />
      <label class="kelvo-checkbox-label" for={fieldId}>
        {label ?? children}
      </label>
      {hint ? (
        <p class="kelvo-field-hint kelvo-checkbox-hint" id={`${fieldId}-hint`}>
          {hint}
        </p>
      ) : null}
    </div>
  );
}

// Announced at once to assistive technology; nothing is rendered without a message.
/** @param {{ message?: any, children?: any, class?: string, id?: string }} props */
export function ErrorBox({ message, children, class: className, id }) {
  const content = message ?? children;
  if (content == null || content === false || content === "") return null;
  return (
    <div class={cx("kelvo-error", className)} role="alert" id={id}>
      <Icon name={ICONS.CircleAlert} size={16} class="kelvo-error-icon" />
      <div class="kelvo-error-text">{content}</div>
    </div>
  );
}

// ---- Dialog -------------------------------------------------------------------------------

const FOCUSABLE =
  'a[href], area[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), iframe, [tabindex]:not([tabindex="-1"]), [contenteditable="true"]';

function focusables(root) {
  return [...root.querySelectorAll(FOCUSABLE)].filter(
    (el) => !el.closest("[inert]") && (el.offsetParent !== null || el === document.activeElement),
  );
}

// Open dialogs, innermost last: only that one answers Escape and keeps the focus.
const openDialogs = [];
const LEAVE_MS = 160;

function reducedMotion() {
  try {
    return window.matchMedia("(prefers-reduced-motion: reduce)").matches;
  } catch {
    return false;
  }
}

// Modal dialog: backdrop, title (which labels it), close button, body and optional footer.
// Escape and the close button call onClose; Tab stays inside; the focus returns to where it was.
/**
 * @param {{ open: boolean, title: any, onClose: () => void, children?: any, footer?: any, wide?: boolean, class?: string,
 *   closeLabel?: string }} props
 */
export function Dialog({ open, title, onClose, children, footer, wide = false, class: className, closeLabel }) {
  const [mounted, setMounted] = useState(open);
  const [leaving, setLeaving] = useState(false);
  const titleId = `kelvo-d${useId()}`;
  const boxRef = useRef(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useEffect(() => {
    if (open) {
      setMounted(true);
      setLeaving(false);
      return undefined;
    }
    if (!mounted) return undefined;
    setLeaving(true);
    const timer = setTimeout(
      () => {
        setMounted(false);
        setLeaving(false);
      },
      reducedMotion() ? 120 : LEAVE_MS,
    );
    return () => clearTimeout(timer);
  }, [open, mounted]);

  useEffect(() => {
    if (!open || !mounted) return undefined;
    const box = boxRef.current;
    if (!box) return undefined;
    const previous = /** @type {HTMLElement | null} */ (document.activeElement);
    const me = {};
    openDialogs.push(me);

    const preferred = box.querySelector("[autofocus], [data-autofocus]");
    const first = preferred || focusables(box.querySelector(".kelvo-dialog-body") || box)[0];
    (first || box).focus();

    const onKey = (e) => {
      if (openDialogs[openDialogs.length - 1] !== me) return;
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        closeRef.current?.();
        return;
      }
      if (e.key !== "Tab") return;
      const items = focusables(box);
      if (items.length === 0) {
        e.preventDefault();
        box.focus();
        return;
      }
      const firstEl = items[0];
      const lastEl = items[items.length - 1];
      const active = document.activeElement;
      if (!box.contains(active)) {
        e.preventDefault();
        (e.shiftKey ? lastEl : firstEl).focus();
      } else if (e.shiftKey && (active === firstEl || active === box)) {
        e.preventDefault();
        lastEl.focus();
      } else if (!e.shiftKey && active === lastEl) {
        e.preventDefault();
        firstEl.focus();
      }
    };
    // Focus that escapes (a click on the backdrop, a script) is pulled back in.
    const onFocusIn = (e) => {
      if (openDialogs[openDialogs.length - 1] !== me) return;
      if (!box.contains(e.target)) (focusables(box)[0] || box).focus();
    };
    document.addEventListener("keydown", onKey, true);
    document.addEventListener("focusin", onFocusIn);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      document.removeEventListener("focusin", onFocusIn);
      const i = openDialogs.indexOf(me);
      if (i >= 0) openDialogs.splice(i, 1);
      if (previous && typeof previous.focus === "function" && document.contains(previous)) previous.focus();
    };
  }, [open, mounted]);

  if (!mounted || typeof document === "undefined") return null;
  const close = closeLabel || t("common.close");
  return createPortal(
    <div class={cx("kelvo-dialog-backdrop", leaving ? "is-leaving" : "is-open")}>
      <div
        ref={boxRef}
        class={cx("kelvo-dialog", wide && "kelvo-dialog--wide", leaving && "is-leaving", className)}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
      >
        <div class="kelvo-dialog-header">
          <h2 class="kelvo-dialog-title" id={titleId}>
            {title}
          </h2>
          <button
            type="button"
            class="kelvo-dialog-close"
            aria-label={close}
            title={close}
            onClick={() => closeRef.current?.()}
          >
            <Icon name={ICONS.X} size={16} />
          </button>
        </div>
        <div class="kelvo-dialog-body">{children}</div>
        {footer ? <div class="kelvo-dialog-footer">{footer}</div> : null}
      </div>
    </div>,
    document.body,
  );
}
