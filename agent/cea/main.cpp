/*
 * Process entry point: passes argc and argv to cea::Main and returns its status.
 */
#include "cea/cea.h"

int main(int argc, char** argv) { return cea::Main(argc, argv); }
