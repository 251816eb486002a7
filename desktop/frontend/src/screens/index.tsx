// The main window's screens, loaded lazily by the main entry.
import "./screens.css";
export { AppRoot } from "./root/AppRoot";
