/*
 * Passes the command line to vetrik::Main, whose result becomes the exit status.
 */
#include "startup/startup.hpp"

int main(int argc, char** argv) { return vetrik::Main(argc, argv); }
