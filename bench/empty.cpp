// A program that does nothing: the cold rows time it too, so that what starting any process costs
// after an idle pause stands beside the tools' figures.
int main() {
    return 0;
}
