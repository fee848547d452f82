// The board of the example game, shared by its server and its C++ client:
// nine cells in reading order, '.' for a free one, 'X' or 'O' for a mark.
#pragma once

#include <array>
#include <string>

namespace game {

inline constexpr char kFree = '.';
inline const std::string kEmptyBoard(9, kFree);

inline constexpr std::array<std::array<int, 3>, 8> kLines = {{
    {0, 1, 2},
    {3, 4, 5},
    {6, 7, 8},  // rows
    {0, 3, 6},
    {1, 4, 7},
    {2, 5, 8},  // columns
    {0, 4, 8},
    {2, 4, 6},  // diagonals
}};

inline char other(char mark) {
    return mark == 'X' ? 'O' : 'X';
}

// 'X' or 'O' when that mark holds a whole line, else 0.
inline char winner(const std::string &board) {
    for (const auto &line : kLines) {
        const char c = board[line[0]];
        if (c != kFree && c == board[line[1]] && c == board[line[2]])
            return c;
    }
    return 0;
}

inline bool full(const std::string &board) {
    return board.find(kFree) == std::string::npos;
}

// A cell that completes a line of mark, or -1.
inline int completing(const std::string &board, char mark) {
    for (const auto &line : kLines) {
        int free_cell = -1, marks = 0;
        for (const int cell : line) {
            if (board[cell] == mark)
                ++marks;
            else if (board[cell] == kFree)
                free_cell = cell;
        }
        if (marks == 2 && free_cell >= 0)
            return free_cell;
    }
    return -1;
}

// The bots' move: win, else block, else the centre, a corner, a side.
inline int choose(const std::string &board, char mark) {
    if (const int cell = completing(board, mark); cell >= 0)
        return cell;
    if (const int cell = completing(board, other(mark)); cell >= 0)
        return cell;
    for (const int cell : {4, 0, 2, 6, 8, 1, 3, 5, 7}) {
        if (board[cell] == kFree)
            return cell;
    }
    return -1;
}

}  // namespace game
