#include "shell/application.h"

int main(int argc, char** argv) {
    kestrova::shell::run_application(argc, argv);
}
