/*
 * Formats diagnostics in stack buffers and sends them straight to descriptor 2. The two formatting
 * functions pass snprintf's result to write_line, which turns it into a length for diag_write. No
 * state is kept between calls.
 */
#include "log/error.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace crateclashers {

namespace {

constexpr size_t kLineMax = 1024;

// The GNU strerror_r returns its text, which may or may not be the buffer.
const char *error_text(int errnum, char *buffer, size_t size) {
    return strerror_r(errnum, buffer, size);
}

void write_line(char *line, int formatted) {
    if (formatted < 0)
        return;
    size_t length = static_cast<size_t>(formatted);
    // snprintf returns the uncut length: for 1500, the buffer holds 1023 characters and the
    // terminator, so the newline replaces the last character, at index 1022.
    if (length >= kLineMax) {  // cut, but still end the line
        length = kLineMax - 1;
        line[length - 1] = '\n';
    }
    diag_write(line, length);
}

}  // namespace

void diag_write(const char *text, unsigned long length) {
    while (length > 0) {
        const ssize_t written = write(STDERR_FILENO, text, length);
        if (written < 0) {
            // Interrupted before a byte was taken: the same rest is tried again, while other
            // errors drop it silently.
            if (errno == EINTR)
                continue;
            return;
        }
        text += written;
        length -= static_cast<unsigned long>(written);
    }
}

void diag_perror(const char *module, int line, const char *message, int errnum) {
    char text[256];
    const char *description = error_text(errnum, text, sizeof text);
    char buffer[kLineMax];
    const int n = snprintf(buffer, sizeof buffer, "Erreur dans le fichier %s ligne %d, %s: %s\n",
                           module, line, message, description);
    write_line(buffer, n);
}

void diag_message(const char *module, int line, const char *message) {
    char buffer[kLineMax];
    const int n = snprintf(buffer, sizeof buffer, "Erreur dans le fichier %s ligne %d, %s\n",
                           module, line, message);
    write_line(buffer, n);
}

}  // namespace crateclashers
