#include "updater/updater.h"

int main(int argc, char** argv)
{
    return UPDTMain(argc, argv);
}
