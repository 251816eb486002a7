import { lazy, StrictMode, Suspense } from "react";
import { createRoot } from "react-dom/client";
import "@fontsource-variable/geist";
import "./shared/styles/theme.css";
import "./shared/styles/windows.css";
import { isOutsideDesktop } from "./bootstrap";
import { MOCK_EMAIL } from "./shared/mockAccount";
import { EMAIL_KEY, readStored, writeStored } from "./shared/storage";

// Without storage the preview starts on the sign-in card.
if (isOutsideDesktop && !readStored(EMAIL_KEY)) writeStored(EMAIL_KEY, MOCK_EMAIL);

function hideBootSplash(): void {
  const splash = document.getElementById("boot-splash");
  if (!splash) return;
  splash.classList.add("boot-splash--hide");
  window.setTimeout(() => splash.remove(), 220);
}

const Screens = lazy(() =>
  import("./screens").then((module) => {
    hideBootSplash();
    return { default: module.AppRoot };
  }),
);

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Suspense fallback={null}>
      <Screens />
    </Suspense>
  </StrictMode>,
);
