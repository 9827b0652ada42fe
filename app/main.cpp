#include "app/cconverterapp.h"

int main(int argc, char *argv[])
{
    CConverterApp app(argc, argv);
    app.InitInstance();
    return 0;
}
