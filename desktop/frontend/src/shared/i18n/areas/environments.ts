// Texts of the environments screens, in both languages with the same keys.

export const en = {
} as const;

export const pt: Record<keyof typeof en, string> = {
};
