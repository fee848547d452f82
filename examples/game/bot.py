#!/usr/bin/env python3
"""A bot of the example game on the Python client (crateclashers_client,
threaded face): it takes a seat and plays by itself (win, block, centre,
corners), or only watches, and prints what it is told until the game is over.

    bot.py [--host H] [--port P] [--local ADDRESS] [--watch]

The lines it prints are those of game_client: "mark X" (or "watching"),
"board <cells>" after each move, "over <winner> <cells>" at the end.
crateclashers_client.py must be on the module path (PYTHONPATH).
"""

import argparse
import sys

import crateclashers_client as cc

LINES = [(0, 1, 2), (3, 4, 5), (6, 7, 8), (0, 3, 6), (1, 4, 7), (2, 5, 8), (0, 4, 8), (2, 4, 6)]


def completing(board: str, mark: str) -> int:
    for line in LINES:
        cells = [board[i] for i in line]
        if cells.count(mark) == 2 and cells.count(".") == 1:
            return line[cells.index(".")]
    return -1


def choose(board: str, mark: str) -> int:
    other = "O" if mark == "X" else "X"
    for cell in (completing(board, mark), completing(board, other)):
        if cell >= 0:
            return cell
    return next(cell for cell in (4, 0, 2, 6, 8, 1, 3, 5, 7) if board[cell] == ".")


def say(line: str) -> None:
    print(line, flush=True)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=cc.DEFAULT_PORT)
    parser.add_argument("--local", default="")
    parser.add_argument("--watch", action="store_true")
    args = parser.parse_args()

    with cc.Connection(args.host, args.port, local_address=args.local) as connection:
        mark = ""
        if args.watch:
            connection.get("state")
            say("watching")
        else:
            mark = connection.post("sit", {}).value["mark"]
            say("mark " + mark)
        for note in connection.notifications():
            board = note.value.get("board", "")
            if note.resource == "over":
                say("over %s %s" % (note.value["winner"], board))
                return 0
            if note.resource == "board":
                say("board " + board)
            if mark and note.value.get("turn") == mark:
                connection.post("move", {"cell": choose(board, mark)})
    print("bot.py: the game ended before it was over", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
