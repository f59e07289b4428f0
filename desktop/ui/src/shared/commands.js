// @ts-check
// The page's only road to the native side: named commands over the program's channel and the
// events it sends. Every wrapper sends one object of camelCase keys; optional values the caller
// leaves out travel as null so the native decoder sees "not given" rather than a missing key.

function channel() {
  const k = typeof window !== "undefined" ? window.__KELVO__ : undefined;
  if (!k) throw "The command channel is not available";
  return k;
}

function readServerUrl() {
  const k = typeof window !== "undefined" ? window.__KELVO__ : undefined;
  const url = k && typeof k.serverUrl === "string" ? k.serverUrl : "";
  return url.replace(/\/+$/, "");
}

// Base URL of the cloud service, without a trailing "/". It is a build setting that the program
// hands to the page; it never changes while the page runs.
export const serverUrl = readServerUrl();

// The product's public releases page (where the MCP server program is downloaded): a build
// setting handed over like the server address; empty when the program gave none.
export const releasesUrl = (() => {
  const k = typeof window !== "undefined" ? window.__KELVO__ : undefined;
  return k && typeof k.releasesUrl === "string" ? k.releasesUrl : "";
})();

// Rejects with the native error TEXT (never an Error object) so callers can map it directly.
export async function invoke(name, args) {
  const k = channel();
  try {
    return await k.invoke(name, args === undefined ? {} : args);
  } catch (err) {
    throw typeof err === "string" ? err : String(err?.message ?? err ?? "");
  }
}

// Resolves to a function that removes the listener. The handler receives {event, id, payload}.
export async function listen(event, handler) {
  return channel().listen(event, handler);
}

const opt = (v) => (v === undefined ? null : v);

// Builds the argument object: every listed key is present, missing ones as null.
function pick(args, keys) {
  const out = {};
  const a = args || {};
  for (const k of keys) out[k] = opt(a[k]);
  return out;
}

function command(name, keys = [], { cloud = false } = {}) {
  return (args) => {
    const body = pick(args, keys);
    if (cloud) body.serverUrl = serverUrl;
    return invoke(name, body);
  };
}

export const cmd = {
  // Session (unlock, sign-in, sync, account)
  isUnlocked: command("is_unlocked_cmd"),
  getDefaultVaultPath: command("get_default_vault_path_cmd"),
  restoreCloudSession: command("restore_cloud_session_cmd", ["email"], { cloud: true }),
  isDeviceReady: command("is_device_ready_cmd", ["email"]),
  unlockCloudVault: command("unlock_cloud_vault_cmd", ["email", "password", "path"], { cloud: true }),
  loginAndSyncVault: command("login_and_sync_vault_cmd", ["email", "password", "secretKey", "path"], {
    cloud: true,
  }),
  generateSecretKey: command("generate_secret_key_cmd"),
  registerUser: command(
    "register_user_cmd",
    ["email", "password", "secretKey", "vaultPath", "saveRecoveryKit", "includeMasterPasswordInRecovery"],
    { cloud: true },
  ),
  acceptPairing: command("accept_pairing_cmd", ["email", "pairingId", "pairingSecret"], { cloud: true }),
  syncVault: command("sync_vault_cmd", ["email", "password", "secretKey", "path", "force"], { cloud: true }),
  getUnlockedVault: command("get_unlocked_vault_cmd"),
  saveVault: command("save_vault_cmd", ["vault"]),
  lockVault: command("lock_vault_cmd"),
  recordUserActivity: command("record_user_activity_cmd"),
  removeAccountFromDevice: command("remove_account_from_device_cmd", ["email"]),
  exportRecoveryKit: command("export_recovery_kit_cmd", ["path", "email", "secretKey", "includePassword", "password"], {
    cloud: true,
  }),
  exportLocalEncryptedVault: command("export_local_encrypted_vault_cmd", ["destinationPath", "sourcePath"]),
  replaceLocalVaultFromRemote: command("replace_local_vault_from_remote_cmd", ["email", "password", "path"], {
    cloud: true,
  }),
  exportBackup: command("export_backup_cmd", ["path"]),

  // Windows
  hideUnlockWindow: command("hide_unlock_window_cmd"),
  openMainWindow: command("open_main_window_cmd"),

  // Browser extension bridge
  approveBridgePairing: command("approve_bridge_pairing_cmd", ["pairingId"]),
  getBridgeToken: command("get_bridge_token_cmd"),

  // Agents
  approveAgentRequestAfterUnlock: command("approve_agent_request_after_unlock_cmd", ["requestId"]),
  approveAgentRegister: command("approve_agent_register_cmd", ["registerId"]),
  denyAgentRegister: command("deny_agent_register_cmd", ["registerId"]),
  approveAgentRequest: command("approve_agent_request_cmd", ["requestId", "trustAgent"]),
  denyAgentRequest: command("deny_agent_request_cmd", ["requestId"]),
  setAgentTrusted: command("set_agent_trusted_cmd", ["agentId", "trusted"]),
  listAgents: command("list_agents_cmd"),
  listTrustedAgents: command("list_trusted_agents_cmd"),
  readAgentAuditLog: command("read_agent_audit_log_cmd", ["limit"]),
  startAgentRegister: command("start_agent_register_cmd", ["agentName"]),
  readLocalAgentId: command("read_local_agent_id_cmd"),
  generateMcpConfig: command("generate_mcp_config_cmd", ["target", "nativeAgentId"]),
  revokeAgent: command("revoke_agent_cmd", ["agentId"]),

  // Utilities
  generatePassword: command("generate_password_cmd", ["length", "upper", "lower", "num", "sym", "minSym"]),
  writeClipboard: command("write_clipboard_cmd", ["text", "protect"]),
  clearClipboardIfMatches: command("clear_clipboard_if_matches_cmd", ["expected"]),
  isAutostartEnabled: command("is_autostart_enabled_cmd"),
  toggleAutostart: command("toggle_autostart_cmd"),

  // Attachments
  getAttachmentQuota: command("get_attachment_quota_cmd"),
  uploadEntryAttachment: command("upload_entry_attachment_cmd", ["entryId", "filePath"]),
  downloadEntryAttachment: command("download_entry_attachment_cmd", ["attachmentId", "destinationPath"]),
  deleteEntryAttachment: command("delete_entry_attachment_cmd", ["attachmentId"]),

  // Sharing
  registerShareKey: command("register_share_key_cmd"),
  getUserShareKey: command("get_user_share_key_cmd", ["email"], { cloud: true }),
  confirmRecipientShareKey: command(
    "confirm_recipient_share_key_cmd",
    ["email", "expectedUserId", "expectedPublicKey", "expectedFingerprint"],
    { cloud: true },
  ),
  // The native answer is four texts in a fixed order; callers get them by name.
  prepareSharedEntry: async (args) => {
    const r = await invoke(
      "prepare_shared_entry_cmd",
      pick(args, ["entryId", "recipientEmail", "recipientUserId", "recipientPubKey", "showPassword"]),
    );
    const [encryptedPayload, wrappedKey, wrappedKeyNonce, ephemeralPub] = Array.isArray(r) ? r : [];
    return { encryptedPayload, wrappedKey, wrappedKeyNonce, ephemeralPub };
  },
  shareWithUser: command(
    "share_with_user_cmd",
    ["recipientEmail", "encryptedPayload", "wrappedKey", "wrappedKeyNonce", "ephemeralPub", "permissions", "itemType"],
    { cloud: true },
  ),
  // The native answer is [share id, link key].
  createShareLink: async (args) => {
    const r = await invoke("create_share_link_cmd", {
      ...pick(args, ["entryId", "showUsername", "showPassword", "showUrl", "showNotes", "expiresInDays", "maxClaims"]),
      serverUrl,
    });
    const [shareId, linkKey] = Array.isArray(r) ? r : [];
    return { shareId, linkKey };
  },
  listShareLinks: command("list_share_links_cmd", [], { cloud: true }),
  revokeShareLink: command("revoke_share_link_cmd", ["linkId"], { cloud: true }),

  // Security
  runSecurityScan: command("run_security_scan_cmd", ["vaultId"]),
  checkBreachedPasswords: command("check_breached_passwords_cmd", ["vaultId"]),
  getActiveSecurityFindings: command("get_active_security_findings_cmd", ["vaultId"]),
  runAdvancedSecurityAudit: command("run_advanced_security_audit_cmd", ["vaultId"]),
  dismissSecurityFinding: command("dismiss_security_finding_cmd", ["findingId"]),

  // Project environments
  listProjectEnvironments: command("list_project_environments_cmd"),
  revealEnvironmentVariable: command("reveal_environment_variable_cmd", ["id", "name", "expectedSession"]),
  mutateProjectEnvironment: command("mutate_project_environment_cmd", ["input", "expectedSession"]),

  // Devices and the master password
  listDevices: command("list_devices_cmd"),
  revokeDevice: command("revoke_device_cmd", ["deviceId"]),
  createPairing: command("create_pairing_cmd", ["deviceName"]),
  approvePairing: command("approve_pairing_cmd", ["pairingId"]),
  changeMasterPassword: command(
    "change_master_password_cmd",
    ["email", "currentPassword", "newPassword", "secretKey"],
    { cloud: true },
  ),
};

// ---- Built-in runtime services ------------------------------------------------------------

export const appVersion = () => invoke("plugin:app|version", {});

function dialogArgs(opts, extra = []) {
  const o = opts || {};
  const out = { title: opt(o.title), defaultPath: opt(o.defaultPath), filters: o.filters || [] };
  for (const k of extra) if (o[k] !== undefined) out[k] = o[k];
  return out;
}

// Both answer the chosen path text, or null when the user cancels.
export const saveDialog = async (opts) => (await invoke("plugin:dialog|save", dialogArgs(opts))) ?? null;
export const openDialog = async (opts) =>
  (await invoke("plugin:dialog|open", dialogArgs(opts, ["multiple", "directory"]))) ?? null;

export const processRestart = () => invoke("plugin:process|restart", {});
// Answers the offered update ({version, notes, date, ...}) or null; `timeout` in ms caps the wait.
/** @param {{ timeout?: number }} [options] */
export const updaterCheck = ({ timeout } = {}) => invoke("plugin:updater|check", timeout ? { timeout } : {});
export const updaterDownloadAndInstall = () => invoke("plugin:updater|download_and_install", {});
