// Texts of the workspace screens, in both languages with the same keys.

export const en = {
  "workspace.deleteAttachmentTitle": "Delete attachment?",
  "workspace.deleteAttachmentBody": "“{name}” will be removed from this item and from cloud storage. This cannot be undone.",
} as const;

export const pt: Record<keyof typeof en, string> = {
  "workspace.deleteAttachmentTitle": "Excluir anexo?",
  "workspace.deleteAttachmentBody": "“{name}” será removido deste item e do armazenamento na nuvem. Não é possível desfazer.",
};
