import { installErrorHooks } from "./lib/errorHooks";
import "./styles/index.css";
import { boot } from "./boot";

// Before any app starts, so every window reports its uncaught errors.
installErrorHooks();

const root = document.getElementById("root");
if (root) {
  // Not awaited: a module that fails to load surfaces as an unhandled rejection,
  // which the error hooks log; the window then keeps its dark, empty page.
  void boot(root, window.location.search);
}
