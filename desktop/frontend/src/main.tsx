import { StrictMode, Suspense } from "react";
import { createRoot } from "react-dom/client";
import "@fontsource-variable/geist";
import "./shared/styles/theme.css";
import "./shared/styles/windows.css";
import { isOutsideDesktop } from "./bootstrap";
import { MOCK_EMAIL } from "./shared/mockAccount";
import { pageStart } from "./shared/pageRecovery";
import { EMAIL_KEY, readStored, writeStored } from "./shared/storage";
import { holdTypedKeys } from "./shared/typeAhead";

// Without storage the preview starts on the sign-in card.
if (isOutsideDesktop && !readStored(EMAIL_KEY)) writeStored(EMAIL_KEY, MOCK_EMAIL);

// A standby may have the keyboard a moment before it draws the vault: what
// is typed from its start goes to the search field that opens with it.
if (pageStart() === "standby") holdTypedKeys();

// The screens come in their own chunk while the document shows its splash,
// and the root mounts once they are here: mounted before, the boundary's
// empty fallback would commit first and the screens would wait out React's
// reveal throttle (300 ms) before their first paint. The root takes the
// splash away once it knows what to show; when the chunk cannot load, the
// splash stays and nothing else renders.
void import("./screens").then(({ AppRoot }) => {
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <Suspense fallback={null}>
        <AppRoot />
      </Suspense>
    </StrictMode>,
  );
});
