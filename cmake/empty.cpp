// Keeps the start-up library non-empty while it has no other source.
