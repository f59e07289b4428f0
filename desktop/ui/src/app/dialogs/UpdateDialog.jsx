// @ts-check
// Offers an update the updater found; installing restarts the program.
import { shortDate, t } from "../../shared/i18n.js";
import { Button, Dialog } from "../../shared/ui.jsx";

export function UpdateDialog({ update, onInstall, onLater }) {
  if (!update) return null;
  const installing = !!update.installing;
  return (
    <Dialog
      open
      title={t("common.newVersionAvailable")}
      onClose={installing ? () => {} : onLater}
      footer={
        <>
          <Button variant="ghost" disabled={installing} onClick={onLater}>
            {t("common.later")}
          </Button>
          <Button loading={installing} onClick={onInstall}>
            {t("settings.updateNow")}
          </Button>
        </>
      }
    >
      <p class="update-version">KelvoVault {update.version}</p>
      {update.date && <p class="update-date">{shortDate(update.date)}</p>}
      {update.notes && <p class="update-notes">{update.notes}</p>}
      <p>{t("common.updateInstallBody")}</p>
    </Dialog>
  );
}
