#include <cstdio>

int main(int argc, char** argv) {
    std::fputs("tavik: not wired yet\n", stderr);
    return 1;
}
