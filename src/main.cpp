/*
 * Hands the command-line arguments to the application's run function.
 */
#include "app/run.hpp"

int main(int argc, char** argv) { mirvak::app::run(argc, argv); }
