// @ts-check
// The unlock window's page: mounts at once, no splash.
import "./bootstrap.js";
import { render } from "preact";
import { UnlockPage } from "./unlock/UnlockPage.jsx";

render(<UnlockPage />, document.getElementById("root"));
