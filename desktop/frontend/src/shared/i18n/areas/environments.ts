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
  "consent.agentValue": "value chosen by the agent",
  "consent.agentValuesNote": "Values marked as chosen by the agent come from the agent, not from your vault. Authorize only if you expect each one.",
  "consent.credentials": "Credentials from",
  "consent.noEntry": "No matching entry; no vault credentials go in",
  "consent.entryChosenAtRun": "The entry that matches the item above, chosen when it runs",
  "consent.waitedForUnlock": "This request waited while the vault was locked. It runs only if you authorize it here.",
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
  "consent.agentValue": "valor escolhido pelo agente",
  "consent.agentValuesNote": "Os valores marcados como escolhidos pelo agente vêm do agente, não do seu cofre. Autorize somente se você esperava cada um deles.",
  "consent.credentials": "Credenciais de",
  "consent.noEntry": "Nenhum item correspondente; nenhuma credencial do cofre é injetada",
  "consent.entryChosenAtRun": "O item que corresponder ao item acima, escolhido na execução",
  "consent.waitedForUnlock": "Este pedido aguardou enquanto o cofre estava bloqueado. Ele só será executado se você autorizar aqui.",
};
