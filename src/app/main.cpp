#include "app/run.h"

int main(int argc, char** argv) { vorn::run(argc, argv); }
