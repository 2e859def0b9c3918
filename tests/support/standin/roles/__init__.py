"""One module per part of the maker's service that the stand-in plays."""
