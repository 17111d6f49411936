// Schema validation without compiled validators: the pages' content security policy forbids
// `eval`, and the library's probe for it would otherwise be reported as a policy violation.
import { config } from 'zod';

config({ jitless: true });
