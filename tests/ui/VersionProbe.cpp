// A program file built without a version record; tests copy it and add crafted records.
int main() {
    return 0;
}
