// A small program that the trust tests sign, alter or leave unsigned.
int wmain()
{
    return 0;
}
