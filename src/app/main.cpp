/*
 * Exits with run_app's result; a failed configuration build exits 101 inside it, never returning
 * here.
 */
#include "src/app/run_app.h"

int main(int argc, char** argv) { return korvana::run_app(argc, argv); }
