// brellmox: the transcoding service.
#include "brellmox/startup.h"

int main(int argc, char** argv) { return brellmox::Main(argc, argv); }
