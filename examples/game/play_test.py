#!/usr/bin/env python3
"""The example game played to its end: game_server, a spectator (bot.py
--watch), the C++ client in seat X and the Python bot in seat O, each from
its own loopback address. Every client must be told the same moves and the
same final state, and that state must be a finished game.

    play_test.py SERVER CLIENT BOT PYTHON_CLIENT_DIR [EMULATOR...]

EMULATOR, when given, runs SERVER and CLIENT (a cross build's programs).
"""

import os
import queue
import random
import socket
import subprocess
import sys
import threading
import time

LINES = [(0, 1, 2), (3, 4, 5), (6, 7, 8), (0, 3, 6), (1, 4, 7), (2, 5, 8), (0, 4, 8), (2, 4, 6)]
DEADLINE = 60.0


class Program:
    """A program whose standard output is read line by line."""

    def __init__(self, name, argv, env=None):
        self.name = name
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, env=env)
        self.lines = []
        self._queue = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self._queue.put(line.rstrip("\n"))
        self._queue.put(None)

    def wait_line(self, prefix):
        """The first line that starts with prefix; fails at the deadline or at the end."""
        end = time.monotonic() + DEADLINE
        while True:
            try:
                line = self._queue.get(timeout=max(0.0, end - time.monotonic()))
            except queue.Empty:
                raise AssertionError("%s: no line %r within %g s" % (self.name, prefix, DEADLINE))
            if line is None:
                raise AssertionError("%s ended without %r: %s" % (self.name, prefix, self.err()))
            self.lines.append(line)
            if line.startswith(prefix):
                return line

    def finish(self):
        """The exit status, once every line is read."""
        status = self.process.wait(timeout=DEADLINE)
        while True:
            line = self._queue.get(timeout=DEADLINE)
            if line is None:
                return status
            self.lines.append(line)

    def err(self):
        if self.process.poll() is None:
            return ""
        return self.process.stderr.read()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def free_port_pair():
    """A port P such that P and P + 1 could be bound a moment ago, as the
    server binds them; below the system's ephemeral ports, so that no
    connection takes one meanwhile."""
    while True:
        port = random.randrange(10000, 32000, 2)
        try:
            with socket.socket() as a, socket.socket() as b:
                for sock, number in ((a, port), (b, port + 1)):
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    sock.bind(("", number))
                    sock.listen()
            return port
        except OSError:
            continue


def finished(board, winner):
    won = [board[a] for a, b, c in LINES if board[a] != "." and board[a] == board[b] == board[c]]
    if winner == "draw":
        return not won and "." not in board
    return won == [winner] * len(won) and len(won) > 0


def main():
    server_program, client_program, bot, python_client = sys.argv[1:5]
    emulator = sys.argv[5:]
    env = dict(os.environ, PYTHONPATH=python_client, PYTHONDONTWRITEBYTECODE="1")
    programs = []
    try:
        for _ in range(10):
            port = free_port_pair()
            server = Program("game_server", emulator + [server_program, "--port", str(port),
                                                        "--discovery-port", "0", "--quiet"])
            try:
                server.wait_line("game_server: port")
                break
            except AssertionError:
                server.kill()  # the port was taken meanwhile: another one
        else:
            raise AssertionError("the server never started")
        programs.append(server)
        # The spectator first, so that it is told the whole game.
        watcher = Program("spectator", [sys.executable, bot, "--port", str(port), "--local",
                                        "127.0.0.4", "--watch"], env)
        programs.append(watcher)
        watcher.wait_line("watching")
        cross = Program("C++ client", emulator + [client_program, "--port", str(port), "--local",
                                                  "127.0.0.2"])
        programs.append(cross)
        assert cross.wait_line("mark ") == "mark X"
        nought = Program("Python bot", [sys.executable, bot, "--port", str(port), "--local",
                                        "127.0.0.3"], env)
        programs.append(nought)
        assert nought.wait_line("mark ") == "mark O"

        told = {}
        for client in (watcher, cross, nought):
            final = client.wait_line("over ")
            assert client.finish() == 0, "%s: %s" % (client.name, client.err())
            told[client.name] = (final, [l for l in client.lines if l.startswith("board ")])
            print("%-11s %s" % (client.name + ":", final))
        assert server.finish() == 0, server.err()
        result = [l for l in server.lines if l.startswith("game over: ")]
        print("server:     " + (result[0] if result else "no result"))

        for name, (final, boards) in told.items():
            assert (final, boards) == told["spectator"], "%s was told otherwise: %s" % (name, told)
        _, winner, board = told["spectator"][0].split(" ")
        assert finished(board, winner), "not a finished game: %s" % told["spectator"][0]
        moves = told["spectator"][1]
        assert len(moves) == 9 - board.count("."), moves
        assert result and result[0].startswith("game over: %s (" % winner) and \
            result[0].endswith("board " + board), result
        print("every client was told the same %d moves and the same end" % len(moves))
        return 0
    finally:
        for program in programs:
            program.kill()


if __name__ == "__main__":
    sys.exit(main())
