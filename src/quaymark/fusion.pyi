from quaymark import boxcode as boxcode
