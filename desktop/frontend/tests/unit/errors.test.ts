import { afterEach, beforeEach, describe, expect, it } from "vitest";
import {
  accountFailureMessage,
  actionFailedMessage,
  failureDetail,
  friendlyErrorMessage,
  saveFailureMessage,
  setVaultFolder,
  syncFailureMessage,
  syncProblemOf,
  syncProblemTexts,
  WAITING_GONE,
} from "../../src/shared/errors";
import { en } from "../../src/shared/i18n/en";
import { setLocale, translate } from "../../src/shared/i18n";

beforeEach(() => setLocale("en"));

describe("friendlyErrorMessage", () => {
  // [error text, expected dictionary key or null for "text itself"]
  const cases: Array<[string, keyof typeof en | null, string?]> = [
    ["Too many requests", "errors.tooManyAttempts"],
    ["HTTP 429 from server", "errors.tooManyAttempts"],
    ["This device is not authorized for this account", "errors.deviceNotAuthorized"],
    ["Secret Key deve ter 8 grupos", "errors.secretKeyInvalid"],
    ["Secret Key contém caracteres inválidos", "errors.secretKeyInvalid"],
    ["Secret Key required to unlock", "errors.secretKeyMissing"],
    // The Secret Key rules come before the wrong-password rule.
    ["wrong password? or bad secret key", "errors.secretKeyMissing"],
    ["Failed to unwrap account key", "errors.unwrapFailed"],
    ["could not decrypt vault", "errors.unwrapFailed"],
    // A 5xx login failure is a server problem, not bad credentials.
    ["Login finish failed (503 Service Unavailable)", "errors.serverUnavailable"],
    ["login start failed: internal server error", "errors.serverUnavailable"],
    ["Login finish failed (400)", "errors.invalidCredentials"],
    ["Invalid email or password", "errors.invalidCredentials"],
    ["Cloud session expired; login again", "errors.sessionExpired"],
    ["Failed to download vault (401 Unauthorized)", "errors.sessionExpired"],
    ["Network error: connection refused", "errors.network"],
    ["TypeError: Failed to fetch", "errors.network"],
    ["request timed out", "errors.network"],
    // "registration failed" with 409 is a taken e-mail, before the generic rule.
    ["Registration failed (409)", "errors.emailExists"],
    ["Registration failed (400)", "errors.registrationFailed"],
    ["account already exists", "errors.emailExists"],
    // A vault file beside a registration is not a taken e-mail.
    [
      "A vault already exists on this device. Unlock it and sign in to its account, or choose another vault file to create a new account.",
      "errors.localVaultExists",
    ],
    ["Master password must be at least 12 characters", "errors.passwordRequirements"],
    ["Vault revision conflict", "errors.syncConflict"],
    ["Vault is locked", "errors.vaultLocked"],
    ["No vault loaded", "errors.vaultLocked"],
    ["This device was revoked", "errors.deviceRevoked"],
    ["Pairing request expired", "errors.pairingExpired"],
    ["", "errors.unexpected"],
    ["   ", "errors.unexpected"],
    ["Decryption failed (likely incorrect credentials)", null],
    ["Error: Error: Disk full", null, "Disk full"],
    // Trimmed first, so a bare prefix is no prefix at all.
    ["Error: ", null, "Error:"],
    ["Error:  Error: ", null, "Error:"],
    // The prefix is case-sensitive: a lower-case "error: " stays.
    ["error: Disk full", null, "error: Disk full"],
  ];
  it.each(cases)("%j", (input, key, plain) => {
    expect(friendlyErrorMessage(input)).toBe(key ? en[key] : plain ?? input.trim());
  });

  // What the page script hands over: the text, with the kind beside it.
  const rejection = (text: string, kind: string, status = 0) =>
    Object.freeze({ message: text, kind, status, toString: () => text });
  const byKind: Array<[ReturnType<typeof rejection>, keyof typeof en | null]> = [
    // The kind decides, whatever the text says (or which language it is in).
    [rejection("Este dispositivo ainda nao tem a Secret Key salva.", "not_signed_in"), "errors.sessionExpired"],
    [rejection("anything", "locked"), "errors.vaultLocked"],
    [rejection("Decryption failed (likely incorrect credentials): tag", "wrong_credentials"), "errors.unwrapFailed"],
    [rejection("Could not resolve host", "transport"), "errors.network"],
    [rejection("Vault push failed", "sync_conflict", 409), "errors.syncConflict"],
    [rejection("Login finish failed", "http_status", 429), "errors.tooManyAttempts"],
    [rejection("Login finish failed", "http_status", 502), "errors.serverUnavailable"],
    // A link where a file was to be written: said to be a link, whichever file it was.
    [rejection("Failed to write the sync-pending marker /v/vault.db.sync-pending: it is a link, and links are never followed", "link_in_the_way"), "errors.linkInTheWay"],
    // A kind with no text of its own falls back to the text rules, then the text.
    [rejection("Registration failed (409)", "http_status", 409), "errors.emailExists"],
    [rejection("Disk full", "io"), null],
  ];
  it.each(byKind)("by kind: %s", (failure, key) => {
    expect(friendlyErrorMessage(failure)).toBe(key ? en[key] : String(failure));
  });

  it("reads an Error object as its message behind the prefix", () => {
    expect(friendlyErrorMessage(new Error("Network error: x"))).toBe(en["errors.network"]);
    expect(friendlyErrorMessage(new Error("Odd failure"))).toBe("Odd failure");
  });

  it("answers in the current language", () => {
    setLocale("pt");
    expect(friendlyErrorMessage("network error")).toBe(
      "Não foi possível conectar ao servidor. Verifique sua internet e tente de novo.",
    );
  });
});

describe("saveFailureMessage", () => {
  it.each([
    ["Disk full", "Save failed: Disk full"],
    // A removed prefix counts as a mapped message: no save prefix then.
    ["Error: Disk full", "Disk full"],
    ["network error", en["errors.network"]],
  ])("%j", (input, expected) => {
    expect(saveFailureMessage(input)).toBe(expected);
  });

  it("uses the Portuguese prefix in Portuguese", () => {
    setLocale("pt");
    expect(saveFailureMessage("Disk full")).toBe("Falha ao salvar: Disk full");
    expect(translate("errors.saveFailed")).toBe("Falha ao salvar: {message}");
  });
});

describe("accountFailureMessage", () => {
  const placeholder = "https://cloud.pemberdax.app";
  const unreachable = Object.assign(new Error("Could not connect: Couldn't resolve host name"), { kind: "transport" });
  it("says an account needs a service of one's own when the placeholder address does not answer", () => {
    expect(accountFailureMessage(unreachable, placeholder, placeholder)).toBe(translate("local.noCloudService", { url: placeholder }));
    setLocale("pt");
    expect(accountFailureMessage(unreachable, placeholder, placeholder)).toContain("serviço de nuvem próprio");
  });
  it("keeps the network text for a service of one's own, and every other failure as it was", () => {
    expect(accountFailureMessage(unreachable, "https://vault.example.org", placeholder)).toBe(translate("errors.network"));
    const refused = Object.assign(new Error("Invalid email or password"), { kind: "http_status", status: 401 });
    expect(accountFailureMessage(refused, placeholder, placeholder)).toBe(friendlyErrorMessage(refused));
  });
});

describe("actionFailedMessage", () => {
  const rejection = (message: string, kind: string) => Object.assign(new Error(message), { kind });
  // [locale, error, expected]: what did not happen, then why, by kind where one words it.
  it.each([
    ["en", rejection("Failed to write /tmp/b.json: Permission denied", "io"), "The backup was not exported. The system refused to read or write that file. Check the folder and its permissions, or choose another place."],
    ["pt", rejection("Failed to write /tmp/b.json: Permission denied", "io"), "O backup não foi exportado. O sistema recusou ler ou gravar esse arquivo. Verifique a pasta e as permissões dela, ou escolha outro lugar."],
    ["en", rejection("vault is locked", "locked"), `The backup was not exported. ${en["errors.vaultLocked"]}`],
    // No kind that words it: the back end's own text, behind the page's sentence.
    ["en", "Disk full", "The backup was not exported. Disk full"],
  ] as const)("%s %j", (locale, error, expected) => {
    setLocale(locale);
    expect(actionFailedMessage("errors.exportFailed", error)).toBe(expected);
  });

  it("words a kind the action gives a meaning of its own, in the page's language", () => {
    const gone = rejection("Registration not found", "not_found");
    expect(actionFailedMessage("agent.approveFailed", gone, WAITING_GONE)).toBe(`Nothing was approved. ${en["errors.noLongerWaiting"]}`);
    setLocale("pt");
    expect(actionFailedMessage("agent.denyFailed", gone, WAITING_GONE)).toBe("O pedido não foi recusado. Já não espera resposta: expirou ou já foi respondido.");
    // Without the action's words the kind is no reason of its own: the back end's text stays.
    expect(actionFailedMessage("agent.denyFailed", gone)).toBe("O pedido não foi recusado. Registration not found");
  });
});

describe("storage and sync failures in the person's words", () => {
  const rejection = (message: string, kind: string, extra: object = {}) => Object.freeze({ message, kind, status: 0, ...extra, toString: () => message });
  const full = rejection("Failed to write vault file: No space left on device (os error 28)", "storage_full");
  const readOnly = rejection("Failed to open vault file lock: Read-only file system (os error 30)", "storage_read_only");
  afterEach(() => setVaultFolder(""));

  // [locale, failure, the text shown]: each names the folder, in the page's language, with no raw text.
  it.each([
    ["en", full, "The disk that holds /home/ana/vaults is full. Free some space on it and try again."],
    ["pt", full, "O disco que guarda /home/ana/vaults está cheio. Libere espaço nele e tente de novo."],
    ["en", readOnly, "The folder /home/ana/vaults is read-only, so nothing can be written there. Make it writable and try again."],
    ["pt", readOnly, "A pasta /home/ana/vaults é somente leitura, então nada pode ser gravado nela. Permita a gravação e tente de novo."],
    ["en", rejection("Permission denied (os error 13)", "storage_denied"), "Pemberdax has no permission to write in /home/ana/vaults. Check the folder's permissions and try again."],
    ["pt", rejection("No such file or directory (os error 2)", "storage_missing"), "O arquivo do cofre ou a pasta /home/ana/vaults não está mais lá. Verifique se o disco está conectado e se a pasta não foi movida."],
    ["en", rejection("Failed to open vault file lock: No such file or directory (os error 2)", "storage_missing"), en["errors.storageMissing"].replace("{folder}", "/home/ana/vaults")],
  ] as const)("%s %s", (locale, failure, expected) => {
    setLocale(locale);
    setVaultFolder("/home/ana/vaults/pemberdax.vault");
    expect(friendlyErrorMessage(failure)).toBe(expected);
    expect(saveFailureMessage(failure)).toBe(expected);
  });

  // A sync the person asked for, by the kind the back end gives each way it stops.
  it.each([
    ["en", rejection("Sync conflict at revision 7: download, merge, and retry", "sync_conflict"), en["errors.syncKeepsConflicting"]],
    ["en", rejection("Could not connect: connection refused", "transport"), en["errors.cloudUnreachable"]],
    ["pt", rejection("Vault was locked while cloud sync was in flight", "locked"), "O cofre foi bloqueado durante a sincronização. Desbloqueie-o e a sincronização termina."],
  ] as const)("a sync: %s %s", (locale, failure, expected) => {
    setLocale(locale);
    expect(syncFailureMessage(failure)).toBe(expected);
  });

  // The sync's state a failure leaves, as the sidebar and the settings show it until a sync succeeds:
  // [the back end's sync-error payload, state, the short words, the sentence, in each language].
  it.each([
    [{ error: "Sync conflict at revision 9", kind: "sync_conflict", status: 409 }, "conflict", "en", "Conflict, trying again", en["errors.syncKeepsConflicting"]],
    [{ error: "Network error: Could not connect", kind: "transport", status: 0 }, "unreachable", "pt", "A nuvem não responde", "O serviço de nuvem não respondeu. Suas alterações ficam neste dispositivo e são enviadas quando ele voltar a responder."],
    [{ error: "Vault session changed while remote unlock was in flight", kind: "locked", status: 0 }, "stopped", "en", "Sync stopped by lock", en["errors.syncStoppedByLock"]],
    [{ error: "Failed to download vault (500 Internal Server Error)", kind: "http_status", status: 500 }, "failed", "pt", "Falha na sincronização", "A última sincronização não terminou. Suas alterações ficam neste dispositivo e são enviadas na próxima sincronização."],
  ] as const)("a sync's state: %j", (failure, problem, locale, state, detail) => {
    setLocale(locale);
    expect(syncProblemOf(failure)).toBe(problem);
    expect(syncProblemTexts(problem)).toEqual({ state, detail });
  });

  it("leaves the sync's state alone for a failure of the page's own sync that it does not name", () => {
    expect(syncProblemOf(rejection("Vault session changed before cloud sync", "failure"), true)).toBeNull();
    expect(syncProblemOf(rejection("Could not connect", "transport"), true)).toBe("unreachable");
  });

  it("names the folder the failure is about: the one given, else the failure's path, else the vault's, else the vault's folder in words", () => {
    setVaultFolder("C:\\Users\\ana\\vault.db");
    expect(friendlyErrorMessage(full)).toContain("C:\\Users\\ana is full");
    expect(friendlyErrorMessage(rejection("x", "storage_full", { path: "/mnt/usb/vault.db" }))).toContain("/mnt/usb is full");
    expect(actionFailedMessage("errors.exportFailed", full, {}, "/media/backups")).toBe(
      "The backup was not exported. The disk that holds /media/backups is full. Free some space on it and try again.",
    );
    setVaultFolder("");
    expect(friendlyErrorMessage(full)).toBe("The disk that holds the vault's folder is full. Free some space on it and try again.");
  });

  it("keeps the raw text for the details, and none when it is what is shown", () => {
    const shown = friendlyErrorMessage(full);
    expect(failureDetail(full, shown)).toBe("Failed to write vault file: No space left on device (os error 28)");
    expect(failureDetail("Error: Disk full", friendlyErrorMessage("Error: Disk full"))).toBe("");
  });

  it("says nothing of the cloud for a local vault's storage failure", () => {
    for (const key of ["errors.storageFull", "errors.storageReadOnly", "errors.storageDenied", "errors.storageMissing"] as const) {
      expect(translate(key, { folder: "/x" })).not.toMatch(/sync|cloud|marker/i);
    }
  });
});
