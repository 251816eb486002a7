import { createRoot } from "react-dom/client";
import "../shared/styles/theme.css";
import "../shared/styles/windows.css";
import { UnlockView } from "./UnlockView";

createRoot(document.getElementById("root")!).render(<UnlockView />);
