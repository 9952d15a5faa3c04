// Takes snapshots for terminal.test.mjs. Standard input holds commands, each a line:
//   open <cols> <rows>   starts a fresh model
//   write <length>       feeds it the bytes that follow the line
//   snapshot             prints the snapshot and a NUL
#include <iostream>
#include <optional>
#include <string>

#include "terminal/screen_model.h"

int main() {
  std::optional<orvane::terminal::ScreenModel> model;
  for (std::string command; std::cin >> command;) {
    if (command == "open") {
      int cols = 0, rows = 0;
      std::cin >> cols >> rows;
      model.emplace(cols, rows);
    } else if (command == "write") {
      std::streamsize length = 0;
      std::cin >> length;
      std::string bytes(length, '\0');
      std::cin.ignore().read(bytes.data(), length);
      model.value().Write(bytes);
    } else {
      std::cout << model.value().Snapshot() << '\0';
    }
  }
}
