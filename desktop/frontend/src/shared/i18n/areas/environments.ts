// Texts of the environments screens, in both languages with the same keys.

export const en = {
  "consent.whatRuns": "What will run",
  "consent.program": "Program",
  "consent.programNotFound": "{command} — not found on this computer; nothing will run",
  "consent.arguments": "Arguments",
  "consent.noArguments": "No arguments",
  "consent.extraVariables": "Extra variables",
  "consent.noExtraVariables": "None",
  "consent.reference": "vault reference",
  "consent.credentials": "Credentials from",
  "consent.noEntry": "No matching entry; no vault credentials go in",
  "consent.entryChosenAtRun": "The entry that matches the item above, chosen when it runs",
  "consent.waitedForUnlock": "This request waited while the vault was locked. It runs only if you authorize it here.",
  "environments.needsAccountTitle": "Environments are kept with a cloud account",
  "environments.needsAccount": "Project environments are stored with a cloud account, so a local vault cannot hold them. Everything in this vault stays on this computer as it is.",
  "environments.needsSession": "Project environments are stored with your cloud account. Lock the vault and sign in again to use them.",
} as const;

export const pt: Record<keyof typeof en, string> = {
  "consent.whatRuns": "O que será executado",
  "consent.program": "Programa",
  "consent.programNotFound": "{command} — não encontrado neste computador; nada será executado",
  "consent.arguments": "Argumentos",
  "consent.noArguments": "Sem argumentos",
  "consent.extraVariables": "Variáveis extras",
  "consent.noExtraVariables": "Nenhuma",
  "consent.reference": "referência do cofre",
  "consent.credentials": "Credenciais de",
  "consent.noEntry": "Nenhum item correspondente; nenhuma credencial do cofre é injetada",
  "consent.entryChosenAtRun": "O item que corresponder ao item acima, escolhido na execução",
  "consent.waitedForUnlock": "Este pedido aguardou enquanto o cofre estava bloqueado. Ele só será executado se você autorizar aqui.",
  "environments.needsAccountTitle": "Os ambientes ficam com uma conta na nuvem",
  "environments.needsAccount": "Os ambientes de projeto são guardados com uma conta na nuvem, por isso um cofre local não pode guardá-los. Tudo neste cofre continua neste computador como está.",
  "environments.needsSession": "Os ambientes de projeto são guardados com a sua conta na nuvem. Bloqueie o cofre e entre novamente para usá-los.",
};
