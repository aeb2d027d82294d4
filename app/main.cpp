/*
 * Hands the arguments to run, which ends the process itself and never returns.
 */
#include "app.hpp"

int main(int argc, char** argv) { tomeva::app::run(argc, argv); }
