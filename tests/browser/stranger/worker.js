// Raw native messages, for the tests to call through the DevTools protocol.
import {raw} from './raw.js';

self.raw = raw;
