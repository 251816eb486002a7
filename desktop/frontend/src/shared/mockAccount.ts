// The sample account of the in-page mock back end (browser previews only).
export const MOCK_EMAIL = "ana.souza@example.com";
export const MOCK_MASTER_PASSWORD = "quiet-harbor-lantern-42";
export const MOCK_SECRET_KEY = "A3K9P-7QWZ2-M4NXR-8TBV6-H2JDL-5CFGE-9YKUS-3RPAW";
