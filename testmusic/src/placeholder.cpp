namespace testmusic
{
}
