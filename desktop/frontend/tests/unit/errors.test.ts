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
  // What the page script hands over: the program's text, with the kind and a server's status beside it.
  const rejection = (text: string, kind: string, status = 0) =>
    Object.freeze({ message: text, kind, status, toString: () => text });
  // [the program's text, its kind, the server's status, the dictionary key shown or null for the text itself]
  const byKind: Array<[string, string, number, keyof typeof en | null]> = [
    ["Login finish failed (429 Too Many Requests): slow down", "http_status", 429, "errors.tooManyAttempts"],
    ["List devices failed (429 Too Many Requests)", "http_status", 429, "errors.tooManyAttempts"],
    ["Login start failed (403 Forbidden): device is not authorized for this account", "login_refused", 403, "errors.deviceNotAuthorized"],
    ["Secret Key deve ter 40 caracteres (8 grupos de 5)", "secret_key_invalid", 0, "errors.secretKeyInvalid"],
    ["Secret Key contém caracteres inválidos", "secret_key_invalid", 0, "errors.secretKeyInvalid"],
    ["Secret Key required", "secret_key_missing", 0, "errors.secretKeyMissing"],
    ["Secret Key local corrompida", "secret_key_missing", 0, "errors.secretKeyMissing"],
    ["Failed to unwrap account key (wrong password?): aead open failed", "wrong_credentials", 0, "errors.unwrapFailed"],
    ["Decryption failed (likely incorrect credentials): tag", "wrong_credentials", 0, "errors.unwrapFailed"],
    ["Login finish failed (503 Service Unavailable): ", "http_status", 503, "errors.serverUnavailable"],
    ["Registration failed (502 Bad Gateway): ", "http_status", 502, "errors.serverUnavailable"],
    ["Login finish failed (401 Unauthorized): invalid credentials", "login_refused", 401, "errors.invalidCredentials"],
    ["Login start failed (404 Not Found): Account not found", "login_refused", 404, "errors.invalidCredentials"],
    [
      "Conta criada mas o login automático falhou: Login finish failed (401 Unauthorized): invalid credentials. Entre de novo com o mesmo email, senha e Secret Key.",
      "login_refused",
      401,
      "errors.invalidCredentials",
    ],
    ["Cloud session expired; login again", "not_signed_in", 0, "errors.sessionExpired"],
    ["Este dispositivo ainda nao tem a Secret Key salva.", "not_signed_in", 0, "errors.sessionExpired"],
    ["Failed to download vault (401 Unauthorized)", "http_status", 401, "errors.sessionExpired"],
    ["Token refresh failed (401 Unauthorized)", "http_status", 401, "errors.sessionExpired"],
    ["Network error: Could not resolve host", "transport", 0, "errors.network"],
    // Nothing at the address takes the connection: no internet to check, whatever the text says.
    ["Network error: connection refused", "no_service", 0, "errors.noCloudService"],
    [
      "A vault already exists on this device. Unlock it and sign in to its account, or choose another vault file to create a new account.",
      "vault_exists",
      0,
      "errors.localVaultExists",
    ],
    ["Registration failed (409 Conflict): Account already exists", "account_exists", 409, "errors.emailExists"],
    ["Registration failed (400 Bad Request): unable to create account", "registration_refused", 400, "errors.registrationFailed"],
    ["Master password must be at least 12 characters.", "password_too_weak", 0, "errors.passwordRequirements"],
    ["Sync conflict at revision 7: download, merge, and retry", "sync_conflict", 409, "errors.syncConflict"],
    ["Vault is locked", "locked", 0, "errors.vaultLocked"],
    ["Pairing not approved yet (expired)", "expired", 0, "errors.pairingExpired"],
    ["A file already exists there", "file_exists", 0, "errors.fileExists"],
    // A link where a file was to be written: said to be a link, whichever file it was.
    [
      "Failed to write the sync-pending marker /v/vault.db.sync-pending: it is a link, and links are never followed",
      "link_in_the_way",
      0,
      "errors.linkInTheWay",
    ],
    // A kind the page gives no words of its own: the program's text, whatever it says.
    ["Password step-up finish failed (403 Forbidden): step-up proof invalid", "http_status", 403, null],
    ["Failed to get revision (409 Conflict)", "http_status", 409, null],
    ["Failed to write /tmp/backup-429.json: Permission denied", "io", 0, null],
    ["duplicate field `id`", "invalid_input", 0, null],
    ["a registration with this agent name is already waiting for approval", "already_exists", 409, null],
    ["The recovery kit and the account's Secret Key are never shared", "invalid_input", 0, null],
    ["native host registration failed: Permission denied", "io", 0, null],
  ];
  it.each(byKind)("%s (%s %d)", (text, kind, status, key) => {
    expect(friendlyErrorMessage(rejection(text, kind, status))).toBe(key ? en[key] : text);
  });

  it("decides on the kind and status alone, never on the text", () => {
    // Texts the page once searched for, without a kind, are shown as they are.
    const searchedOnce = ["Too many requests", "Secret Key required to unlock", "Network error: connection refused", "Vault is locked"];
    for (const text of [...searchedOnce, "Registration failed (409)"]) expect(friendlyErrorMessage(text)).toBe(text);
    // The same kind words every text alike, in any language.
    expect(friendlyErrorMessage(rejection("Cofre bloqueado", "locked"))).toBe(en["errors.vaultLocked"]);
  });

  // [error, the text shown]: with no kind, the text itself behind any "Error: " prefixes.
  const plain: Array<[unknown, string]> = [
    ["", en["errors.unexpected"]],
    ["   ", en["errors.unexpected"]],
    [null, en["errors.unexpected"]],
    ["Error: Error: Disk full", "Disk full"],
    // Trimmed first, so a bare prefix is no prefix at all.
    ["Error: ", "Error:"],
    ["Error:  Error: ", "Error:"],
    // The prefix is case-sensitive: a lower-case "error: " stays.
    ["error: Disk full", "error: Disk full"],
    [new Error("Odd failure"), "Odd failure"],
  ];
  it.each(plain)("without a kind: %j", (input, expected) => {
    expect(friendlyErrorMessage(input)).toBe(expected);
  });

  it("reads an Error object's kind beside its message", () => {
    expect(friendlyErrorMessage(Object.assign(new Error("Network error: x"), { kind: "transport" }))).toBe(en["errors.network"]);
  });

  it("answers in the current language", () => {
    setLocale("pt");
    expect(friendlyErrorMessage(rejection("network error", "transport"))).toBe(
      "Não foi possível conectar ao servidor. Verifique sua internet e tente de novo.",
    );
    expect(friendlyErrorMessage(rejection("Login finish failed (401 Unauthorized)", "login_refused", 401))).toBe(
      "Email, senha mestra ou Secret Key não conferem com esta conta. Use exatamente os mesmos dados do cadastro original (a Secret Key exibida na tela na hora em que a conta foi criada).",
    );
  });
});

describe("saveFailureMessage", () => {
  it.each([
    ["Disk full", "Save failed: Disk full"],
    // A removed prefix counts as a mapped message: no save prefix then.
    ["Error: Disk full", "Disk full"],
    [Object.freeze({ message: "network error", kind: "transport", toString: () => "network error" }), en["errors.network"]],
  ] as Array<[unknown, string]>)("%j", (input, expected) => {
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
  it("names the address where nothing takes the connection instead of asking to check the internet", () => {
    const nothing = Object.assign(new Error("Network error: Could not connect: Connection refused"), { kind: "no_service" });
    expect(accountFailureMessage(nothing, "https://vault.example.org", placeholder)).toBe(
      "No cloud service answers at https://vault.example.org: nothing there takes the connection. Check the address with whoever runs your cloud service.",
    );
    expect(accountFailureMessage(nothing, placeholder, placeholder)).toBe(translate("local.noCloudService", { url: placeholder }));
    setLocale("pt");
    expect(accountFailureMessage(nothing, "https://vault.example.org", placeholder)).toBe(
      "Nenhum serviço de nuvem responde em https://vault.example.org: nada ali aceita a conexão. Confira o endereço com quem mantém o seu serviço de nuvem.",
    );
    for (const locale of ["en", "pt"] as const) {
      setLocale(locale);
      expect(accountFailureMessage(nothing, "https://vault.example.org", placeholder)).not.toBe(translate("errors.network"));
    }
  });
});

describe("actionFailedMessage", () => {
  const rejection = (message: string, kind: string) => Object.assign(new Error(message), { kind });
  // [locale, error, expected]: what did not happen, then why, by kind where one words it.
  it.each([
    [
      "en",
      rejection("Failed to write /tmp/b.json: Permission denied", "io"),
      "The backup was not exported. The system refused to read or write that file. Check the folder and its permissions, or choose another place.",
    ],
    [
      "pt",
      rejection("Failed to write /tmp/b.json: Permission denied", "io"),
      "O backup não foi exportado. O sistema recusou ler ou gravar esse arquivo. Verifique a pasta e as permissões dela, ou escolha outro lugar.",
    ],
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
    expect(actionFailedMessage("agent.denyFailed", gone, WAITING_GONE)).toBe(
      "O pedido não foi recusado. Já não espera resposta: expirou ou já foi respondido.",
    );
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
    [
      "en",
      rejection("Permission denied (os error 13)", "storage_denied"),
      "Pemberdax has no permission to write in /home/ana/vaults. Check the folder's permissions and try again.",
    ],
    [
      "pt",
      rejection("No such file or directory (os error 2)", "storage_missing"),
      "O arquivo do cofre ou a pasta /home/ana/vaults não está mais lá. Verifique se o disco está conectado e se a pasta não foi movida.",
    ],
    [
      "en",
      rejection("Failed to open vault file lock: No such file or directory (os error 2)", "storage_missing"),
      en["errors.storageMissing"].replace("{folder}", "/home/ana/vaults"),
    ],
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
    ["en", rejection("Could not connect: connection refused", "no_service"), en["errors.syncNoService"]],
    [
      "pt",
      rejection("Vault was locked while cloud sync was in flight", "locked"),
      "O cofre foi bloqueado durante a sincronização. Desbloqueie-o e a sincronização termina.",
    ],
  ] as const)("a sync: %s %s", (locale, failure, expected) => {
    setLocale(locale);
    expect(syncFailureMessage(failure)).toBe(expected);
  });

  // The sync's state a failure leaves, as the sidebar and the settings show it until a sync succeeds:
  // [the back end's sync-error payload, state, the short words, the sentence, in each language].
  it.each([
    [
      { error: "Sync conflict at revision 9", kind: "sync_conflict", status: 409 },
      "conflict",
      "en",
      "Conflict, trying again",
      en["errors.syncKeepsConflicting"],
    ],
    [
      { error: "Network error: Could not connect", kind: "transport", status: 0 },
      "unreachable",
      "pt",
      "A nuvem não responde",
      "O serviço de nuvem não respondeu. Suas alterações ficam neste dispositivo e são enviadas quando ele voltar a responder.",
    ],
    [
      { error: "Network error: Could not connect: Connection refused", kind: "no_service", status: 0 },
      "no_service",
      "en",
      "No cloud service there",
      en["errors.syncNoService"],
    ],
    [
      { error: "Network error: Could not resolve host", kind: "no_service", status: 0 },
      "no_service",
      "pt",
      "Nenhum serviço de nuvem ali",
      "Nenhum serviço de nuvem responde no endereço de nuvem desta conta: nada ali aceita a conexão. Suas alterações ficam neste dispositivo e são enviadas quando um serviço responder ali.",
    ],
    [
      { error: "Vault session changed while remote unlock was in flight", kind: "locked", status: 0 },
      "stopped",
      "en",
      "Sync stopped by lock",
      en["errors.syncStoppedByLock"],
    ],
    [
      { error: "Failed to download vault (500 Internal Server Error)", kind: "http_status", status: 500 },
      "failed",
      "pt",
      "Falha na sincronização",
      "A última sincronização não terminou. Suas alterações ficam neste dispositivo e são enviadas na próxima sincronização.",
    ],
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
