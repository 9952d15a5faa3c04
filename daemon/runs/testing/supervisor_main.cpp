// `orvaned run-supervise` alone, so that this layer's tests need not link the daemon.
#include "runs/supervisor.h"

int main(int argc, char** argv) { return orvane::runs::SuperviseMain(orvane::Strings(argv + 2, argv + argc)); }
