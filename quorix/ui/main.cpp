#include "quorix/ui/startup.h"

int main(int argc, char** argv) { return quorix::ui::RunProgram(argc, argv); }
