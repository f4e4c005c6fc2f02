// zorv-server: the main HTTP + WebSocket server.
#include "zorv-server/startup.h"

int main(int argc, char** argv) { return zorv_server::Main(argc, argv); }
