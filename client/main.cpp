/*
 * Hands the command line to runProgram and returns its exit code.
 */
#include "app/program_entry.h"
#include "app/shell_qml_plugins.h"

int main(int argc, char *argv[])
{
    return velmira::runProgram(argc, argv);
}
