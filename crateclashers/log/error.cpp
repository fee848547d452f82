#include "crateclashers/log/error.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "crateclashers/log/output.hpp"
#include "crateclashers/log/progress.hpp"
#include "crateclashers/platform/system.hpp"
#include "crateclashers/util/owned.hpp"

namespace crateclashers {

ErrorHandler error{};

namespace {

constexpr const char *kModule = "error";
constexpr size_t kLineMax = 1024;

// Writes a line formatted into a buffer of kLineMax bytes; an over-long line
// is cut but still ends with its newline.
void write_line(char *line, int formatted) {
    if (formatted < 0)
        return;
    size_t length = static_cast<size_t>(formatted);
    if (length >= kLineMax) {
        length = kLineMax - 1;
        line[length - 1] = '\n';
    }
    diag_write(line, length);
}

// The one formatter of a diagnostic line: the source location, the message,
// then separator and detail when there is a detail.
void write_diag(const char *module, int line, const char *message, const char *separator,
                const char *detail) {
    char buffer[kLineMax];
    const int n =
        detail != nullptr
            ? snprintf(buffer, sizeof buffer, "Erreur dans le fichier %s ligne %d, %s%s%s\n",
                       module, line, message, separator, detail)
            : snprintf(buffer, sizeof buffer, "Erreur dans le fichier %s ligne %d, %s\n", module,
                       line, message);
    write_line(buffer, n);
}

// A formatted message of any length, so that it goes out in one write.
class Message {
  public:
    Message(const char *format, va_list args) {
        va_list copy;
        va_copy(copy, args);
        const int n = vsnprintf(small_, sizeof small_, format, copy);
        va_end(copy);
        if (n < 0)
            return;
        length_ = static_cast<size_t>(n);
        if (length_ < sizeof small_)
            return;
        heap_ = vformat_text(format, args);
        if (!heap_)
            length_ = sizeof small_ - 1;  // no memory: the message is cut
    }
    // Descriptor 2 gets it through the writer's queue, like any diagnostic;
    // another descriptor directly, once the queued lines have gone out.
    void write_to(int fd) const {
        const char *text = heap_ ? heap_.get() : small_;
        if (fd == STDERR_FILENO) {
            diag_queue(text, length_);
            return;
        }
        output_drain(kRepointWaitMillis);
        write_all(fd, text, length_);
    }

  private:
    char small_[512];
    HeapText heap_;
    size_t length_ = 0;
};

// Both redirections; fd2 is closed only when close_fd2 is set. *fd2_open
// tells the caller whether fd2 is still its to close after a failure.
int redirect(int fd, int fd2, bool close_fd2, int line_dup, int line_change, bool *fd2_open) {
    *fd2_open = true;
    // What is queued for the stream fd refers to now goes there first.
    output_repoint(fd);
    // The saved copy is the process's own: a program it starts inherits
    // only the redirected descriptor (dup2 clears close-on-exec there).
    const int copy = platform::duplicate_descriptor(fd);
    if (copy < 0) {
        diag_perror(kModule, line_dup, "Erreur pendant la duplication ", errno);
        return -1;
    }
    if (dup2(fd2, fd) < 0) {
        const int err = errno;
        diag_perror(kModule, line_change, "Erreur pendant le changement de fd ", err);
        close(copy);
        return -1;
    }
    if (close_fd2) {
        // Linux releases the descriptor even when close reports a failure.
        *fd2_open = false;
        if (close(fd2) != 0) {
            const int err = errno;
            diag_perror(kModule, 125, "Erreur pendant la fermeture de fd2 ", err);
            close(copy);
            return -1;
        }
    }
    return copy;
}

// The exit routines go through the exit_status slot while a log fills it.
[[noreturn]] void leave(int status) {
    if (error.exit_status != nullptr)
        error.exit_status(status);
    exit_status(status);
}

}  // namespace

// Queued behind every line of either stream written before it, so a file
// that holds both streams keeps them in the order they were written, and a
// stream that does not drain never holds up the thread that wrote it.
void diag_write(const char *text, unsigned long length) {
    if (!diag_peer_allowed())
        return;
    if (const LineSink sink = line_sink())
        return sink(text, length);
    diag_queue(text, length);
}

void out_write(const char *text, unsigned long length) {
    progress_write(text, length);
}

void diag_perror(const char *module, int line, const char *message, int errnum) {
    char text[256];
    write_diag(module, line, message, ": ", platform::error_text(errnum, text, sizeof text));
}

void diag_message(const char *module, int line, const char *message) {
    write_diag(module, line, message, nullptr, nullptr);
}

void diag_detail(const char *module, int line, const char *message, const char *detail) {
    write_diag(module, line, message, " : ", detail);
}

int redirect_fd(int fd, int fd2) {
    bool fd2_open;
    return redirect(fd, fd2, true, 115, 120, &fd2_open);
}

int redirect_fd2(int fd, int fd2) {
    bool fd2_open;
    return redirect(fd, fd2, false, 137, 142, &fd2_open);
}

void error_init() {
    // Wide enough for any time value, not only those of ten digits.
    char name[32];
    snprintf(name, sizeof name, "err-%ld.log", static_cast<long>(time(nullptr)));
    error_finit(name);
}

void error_finit(const char *path) {
    if (error.active && error.end != nullptr)
        error.end();
    const int file = platform::open_file(path, true, 0700);
    if (file < 0) {
        diag_perror(kModule, 167, "Erreur lors de l'ouverture du fichier de log ", errno);
        return;
    }
    if (platform::seek_file(file, 0, SEEK_END) < 0) {
        const int err = errno;
        close(file);
        diag_perror(kModule, 172, "Erreur lors du deplacement dans le fichier ", err);
        return;
    }
    bool file_open;
    error.saved_stderr = redirect(STDERR_FILENO, file, true, 115, 120, &file_open);
    if (error.saved_stderr < 0) {
        if (file_open)
            close(file);
        diag_message(kModule, 178, "Impossible de rediriger la sortie d'erreur standard");
        return;
    }
    error.log_name = strdup(path);  // null without memory: nothing but end reads it
    error.start_time = time(nullptr);
    error.end = end;
    error.exit_ok = exit_ok;
    error.exit_err = exit_err;
    error.exit_status = exit_status;
    error.exit_msg = exit_msg;
    error.add = add;
    error.printerr = printerr;
    error.printadd = printadd;
    char line[kLineMax];
    write_line(line, snprintf(line, sizeof line, "----- Log processus %d (timestamp : %ld) -----\n",
                              static_cast<int>(getpid()), static_cast<long>(error.start_time)));
    error.active = 1;
}

void end() {
    if (!error.active)
        return;
    char line[kLineMax];
    write_line(
        line,
        snprintf(line, sizeof line, "----- Fin log processus %d (temps en seconde : %ld) -----\n",
                 static_cast<int>(getpid()), static_cast<long>(time(nullptr) - error.start_time)));
    const int log = redirect_fd(STDERR_FILENO, error.saved_stderr);
    if (log < 0) {
        diag_message(kModule, 43, "Impossible de rediriger la sortie d'erreur standard");
        return;
    }
    if (close(log) != 0) {
        diag_perror(kModule, 48, "Erreur pendant la fermeture du fichier de log ", errno);
        return;
    }
    free(error.log_name);
    error = ErrorHandler{};
}

void exit_status(int status) {
    if (error.end != nullptr)
        error.end();
    exit(status);
}

void exit_ok() {
    leave(0);
}

void exit_err() {
    leave(1);
}

void exit_msg(int status, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const Message message(format, args);
    va_end(args);
    fflush(stdout);  // keeps the order of what stdio holds for descriptor 1
    message.write_to(STDOUT_FILENO);
    leave(status);
}

void add(const char *format, ...) {
    va_list args;
    va_start(args, format);
    const Message message(format, args);
    va_end(args);
    message.write_to(STDERR_FILENO);
}

void printerr(const char *format, ...) {
    va_list args;
    va_start(args, format);
    const Message message(format, args);
    va_end(args);
    message.write_to(error.active ? error.saved_stderr : STDERR_FILENO);
}

void printadd(const char *format, ...) {
    va_list args;
    va_start(args, format);
    const Message message(format, args);
    va_end(args);
    if (error.active)
        message.write_to(error.saved_stderr);
    message.write_to(STDERR_FILENO);
}

}  // namespace crateclashers
