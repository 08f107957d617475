import tavrinel


def test_package_version():
    assert tavrinel.__version__ == "0.5.2"
