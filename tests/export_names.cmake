# The fourteen exports, sorted: the whole interface of the library.
set(ZAV_EXPORT_NAMES AccessData CancelCurrentOperation Close ConnectToZAV GetFirstBlock
    GetNumberOfBlocks GetNumberOfZAVs GetStatus GetZavInfo Open RefreshAvailableZAVs
    RemoveAllBlocks RemoveFirstBlock WaitForStatusChange)
