// Process entry of kez-vantor.
#include <cstdio>

int main(int, char**) {
    fprintf(stderr, "usage: kez-vantor [--exefs DIR] [--romfs DIR] [--profile DIR] [--selftest|--probe-loader|--probe-crash-call|--probe-crash-null|--boot|--capture-nro]\n");
    return 2;
}
