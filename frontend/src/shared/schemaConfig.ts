// Schema validation without compiled validators: the pages' content security policy forbids
// `eval`, and the library's probe for it would otherwise be reported as a policy violation.
// Every module that builds schemas takes `z` from here, so the setting is in place before the
// first schema exists, whichever chunk the bundler puts the library in.
import { config, z } from 'zod';

config({ jitless: true });

export { z };
