// Process entry: the whole start-up is app::run_application.
#include "app/run.hpp"

int main(int argc, char** argv) { return app::run_application(argc, argv); }
