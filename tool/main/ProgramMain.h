// The tool's program: the library start-up, the application object, the
// main window, the data module and the query-service module, the message
// loop, and the end in reverse.
#pragma once

int ProgramMain(int argc, char** argv);
