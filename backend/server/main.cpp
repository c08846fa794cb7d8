#include "server/server.h"

int main(int argc, char** argv) { return brelvo::backend_main(argc, argv); }
