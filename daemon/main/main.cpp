#include "base/process.h"
#include "main/commands.h"

int main(int argc, char** argv) {
  orvane::PrepareProcess();
  return orvane::main::Dispatch({argv, argv + argc});
}
