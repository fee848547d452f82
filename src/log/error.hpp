// Diagnostic lines on the standard error stream, and the error log.
#pragma once

namespace crateclashers {

// Writes "Erreur dans le fichier <module> ligne <line>, <message>: <text of
// errnum>\n" on descriptor 2 in one write, the way perror ends its lines.
void diag_perror(const char *module, int line, const char *message, int errnum);

// Writes "Erreur dans le fichier <module> ligne <line>, <message>\n" on
// descriptor 2 in one write.
void diag_message(const char *module, int line, const char *message);

// Writes a fully formatted text on descriptor 2 in one write (repeated only
// for a rest the system did not take).
void diag_write(const char *text, unsigned long length);

}  // namespace crateclashers
