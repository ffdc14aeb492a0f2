import './styles.css';
import { startPage } from './entry/mount';

startPage(document.getElementById('root')!, window.location.search);
