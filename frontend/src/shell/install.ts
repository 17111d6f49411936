// Imported first by every page, so the shell interface exists before any page code runs.
import { installShellBridge } from './bridge';

installShellBridge();
